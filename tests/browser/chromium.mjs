// Launches the system's Chromium through playwright-core, which brings no browser of its own.
import fs from "node:fs";
import path from "node:path";

const NPM_HINT = "run `npm ci --prefix tests/browser` in the repository first";

async function loadPlaywright() {
  try {
    return await import("playwright-core");
  } catch (error) {
    throw new Error(`playwright-core is not installed (${error.code ?? error.message}): ${NPM_HINT}`);
  }
}

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const folder of (process.env.PATH ?? "").split(path.delimiter).filter(Boolean)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(folder, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not in this folder
      }
    }
  }
  throw new Error("Chromium not found: install Debian's chromium or set CHROMIUM to its executable");
}

// The closed network refuses Chromium's own connections, so they are switched off.
export const QUIET_FLAGS = [
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-quic",
];

// Loaded at once, so that missing packages fail the test run instead of skipping it.
const { chromium } = await loadPlaywright();

export async function launchChromium() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: QUIET_FLAGS,
    // Playwright adds --no-sandbox unless the sandbox is asked for; root needs it, others keep the sandbox.
    chromiumSandbox: process.getuid() !== 0,
  });
}
