// What the page's tests share: one served page and Chromium per file, pages checked for script
// errors and Content-Security-Policy violations, and the files, processes and records behind a task.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before } from "node:test";

import { launchChromium } from "./chromium.mjs";
import { LOGIN_USER, PASSWORD, startServedPage } from "./served_page.mjs";

export const ARTIFACTS = process.env.BROWSER_TEST_ARTIFACTS ?? path.join(os.tmpdir(), "zuvo-page-artifacts");
export const DESKTOP = { width: 1024, height: 720 };
export const PHONE = { width: 390, height: 740 };
export const NARROW = { width: 320, height: 640 };
// A step of the page takes a second or less; a machine running every suite at once has taken
// minutes for a test that takes seconds alone, so the waits allow for a multiple of that.
const WAIT_LIMIT_MS = 60_000;
const GONE_LIMIT_MS = 30_000;

export const NEEDS_ROOT = process.getuid() !== 0 && "needs root: every request switches to the user nobody";

// Starts the server and the browser before the tests of the calling file and ends both after them.
// options: those of startServedPage.
export function usePageSession(options = {}) {
  const session = { served: null, browser: null };
  before(async () => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    session.served = await startServedPage(options);
    session.browser = await launchChromium();
  });
  after(async () => {
    await session.browser?.close();
    await session.served?.stop();
  });
  return session;
}

// A logged-in context; its pages collect script errors and policy violations for closeContext.
// options: more of Playwright's context options, such as hasTouch.
export async function newContext(session, viewport, options = {}) {
  const context = await session.browser.newContext({
    ...options,
    viewport,
    httpCredentials: { username: LOGIN_USER, password: PASSWORD },
  });
  context.setDefaultTimeout(WAIT_LIMIT_MS);
  context.scriptErrors = [];
  context.policyViolations = [];
  context.on("page", (page) => watchPage(context, page));
  return context;
}

function watchPage(context, page) {
  page.on("pageerror", (error) => context.scriptErrors.push(error.message));
  page.on("console", (message) => {
    if (/Content Security Policy/i.test(message.text())) context.policyViolations.push(message.text());
  });
}

export async function openPage(session, viewport, context = null) {
  const owner = context ?? (await newContext(session, viewport));
  const page = await owner.newPage();
  await page.goto(session.served.url);
  return page;
}

export async function closeContext(context) {
  await context.close();
  assert.deepEqual(context.scriptErrors, []);
  assert.deepEqual(context.policyViolations, []);
}

export const closePage = (page) => closeContext(page.context());

export function opensslDigest(file) {
  const output = execFileSync("openssl", ["md5", file], { encoding: "utf8" });
  return output.slice(output.lastIndexOf("= ") + 2).trim();
}

export function taskRecords(taskRoot) {
  const folder = path.join(taskRoot, `zuvo-tasks-${LOGIN_USER}`);
  return fs.existsSync(folder) ? fs.readdirSync(folder).filter((name) => name.endsWith(".json")) : [];
}

export function makeFifo(file) {
  execFileSync("mkfifo", ["-m", "0644", file]);
}

// A FIFO opened for writing without blocking fails with ENXIO exactly when nobody reads it.
function fifoHasReader(fifo) {
  try {
    fs.closeSync(fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
    return true;
  } catch (error) {
    if (error.code === "ENXIO") return false;
    throw error;
  }
}

export async function waitUntil(what, check, limitMs = GONE_LIMIT_MS) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    assert.ok(Date.now() < deadline, `${what} within ${limitMs} ms`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export const waitUntilUnread = (fifo) => waitUntil(`nothing reads ${fifo}`, () => !fifoHasReader(fifo));

// Writes the content to the FIFO once the tool reads it, and closes it: the tool then ends with its digest.
// (Opening it to look for a reader would already end the tool's input, so the first open writes.)
export async function feedFifo(fifo, content) {
  const { fd } = await waitUntil(`the tool reads ${fifo}`, () => {
    try {
      return { fd: fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK) };
    } catch (error) {
      if (error.code === "ENXIO") return null;
      throw error;
    }
  });
  try {
    fs.writeSync(fd, content);
  } finally {
    fs.closeSync(fd);
  }
}

// The openssl process whose standard input is the file, or null.
export function findTool(file) {
  const real = fs.realpathSync(file);
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readlinkSync(`/proc/${name}/exe`) === "/usr/bin/openssl" && fs.readlinkSync(`/proc/${name}/fd/0`) === real) {
        return Number(name);
      }
    } catch {
      // the process ended while it was looked at
    }
  }
  return null;
}

// A sparse file of the size: big to read, nothing on disk.
export function sparseFile(file, size) {
  const fd = fs.openSync(file, "w", 0o644);
  fs.ftruncateSync(fd, size);
  fs.closeSync(fd);
}

// A folder of small files named PREFIX followed by their number (DIGITS wide) and ".txt", each
// holding its number and a line end.
export function numberedFiles(folder, count, prefix, digits) {
  fs.mkdirSync(folder, { recursive: true, mode: 0o755 });
  for (let index = 0; index < count; index += 1) {
    fs.writeFileSync(path.join(folder, `${prefix}${String(index).padStart(digits, "0")}.txt`), `${index}\n`, { mode: 0o644 });
  }
}

export async function assertNoSidewaysScroll(page) {
  const { scrollWidth, clientWidth } = await page.evaluate(() => ({
    scrollWidth: document.documentElement.scrollWidth,
    clientWidth: document.documentElement.clientWidth,
  }));
  assert.ok(scrollWidth <= clientWidth, `page is ${scrollWidth} px wide in a ${clientWidth} px window`);
}

export const focusedId = (page) => page.evaluate(() => document.activeElement?.id ?? "");

export const screenshot = (page, name, fullPage = false) =>
  page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage });

// Opens the folders one after another by their buttons, each once its breadcrumb shows it.
export async function openFolders(page, ...folders) {
  for (const folder of folders) {
    await page.getByRole("button", { name: `Folder ${folder}`, exact: true }).click();
    await page.locator("#crumbs .crumb-here", { hasText: folder }).waitFor();
  }
}

export const tickFile = (page, name) =>
  page.locator("#entries .entry-pick").and(page.locator(`[aria-label^="${name}, "]`)).check();

// Holds the page's folder requests (also those of its request worker) that match(url) until
// release(); held lists those held so far, as a slow server or a big folder would.
export async function holdFolderRequests(page, matches) {
  let release;
  const released = new Promise((resolve) => {
    release = resolve;
  });
  const held = [];
  await page.context().route("**/webapi/entry.cgi?*method=folder*", async (route) => {
    if (!matches(new URL(route.request().url()))) return route.continue();
    held.push(route);
    await released;
    return route.continue();
  });
  return { held, release: () => release() };
}
