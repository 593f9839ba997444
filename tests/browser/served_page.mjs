// Serves the page through the real scripts/serve (lighttpd, CGI host) from temporary files.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const LOGIN_USER = "nobody";
export const PASSWORD = "page-test-secret";
export const SHARE = "files";

const READY_LIMIT_MS = 60_000;
const STOP_LIMIT_MS = 15_000;

export function repoRoot() {
  return process.env.BROWSER_TEST_REPO_ROOT ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
}

// The build whose host and module serve the page: the one that runs the test.
function buildDir() {
  return process.env.BROWSER_TEST_BUILD_DIR ?? path.join(repoRoot(), "build");
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// The login user reads the shares file and the share, so every folder on the way must be open to it.
function writeSettings(work) {
  fs.chmodSync(work, 0o755);
  const share = path.join(work, "share");
  fs.mkdirSync(share, { mode: 0o755 });
  const taskRoot = path.join(work, "tasks");
  fs.mkdirSync(taskRoot);
  fs.chmodSync(taskRoot, 0o1777);
  const shares = path.join(work, "shares.json");
  fs.writeFileSync(shares, JSON.stringify({ shares: [{ name: SHARE, path: share, users: [LOGIN_USER] }] }), {
    mode: 0o644,
  });
  const hash = execFileSync("openssl", ["passwd", "-6", PASSWORD], { encoding: "utf8" }).trim();
  const users = path.join(work, "users");
  fs.writeFileSync(users, `${LOGIN_USER}:${hash}\n`, { mode: 0o644 });
  // The state folder of scripts/serve, never the real one in the home folder.
  const state = path.join(work, "state");
  return { share, taskRoot, shares, users, state };
}

// A worker that a failed test left reading a FIFO gets end of file, so no process outlives the test.
function releaseFifoReaders(share) {
  for (const entry of fs.readdirSync(share, { withFileTypes: true })) {
    if (!entry.isFIFO()) continue;
    try {
      fs.closeSync(fs.openSync(path.join(share, entry.name), fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
    } catch (error) {
      if (error.code !== "ENXIO") throw error;
    }
  }
}

function removeWork(work) {
  fs.rmSync(work, { recursive: true, force: true, maxRetries: 5 });
}

function waitUntilServing(server, port) {
  const ready = `Serving http://127.0.0.1:${port}/ (Ctrl-C stops)`;
  return new Promise((resolve, reject) => {
    let stdout = "";
    let stderr = "";
    const timer = setTimeout(() => {
      reject(new Error(`scripts/serve printed no "${ready}" within ${READY_LIMIT_MS} ms:\n${stdout}${stderr}`));
    }, READY_LIMIT_MS);
    server.stderr.on("data", (chunk) => {
      stderr += chunk;
    });
    server.stdout.on("data", (chunk) => {
      stdout += chunk;
      if (stdout.split("\n").includes(ready)) {
        clearTimeout(timer);
        resolve();
      }
    });
    server.once("exit", (code, signal) => {
      clearTimeout(timer);
      const error = new Error(`scripts/serve ended (${signal ?? code}) before serving:\n${stdout}${stderr}`);
      reject(Object.assign(error, { endedEarly: true }));
    });
  });
}

// Another process may take the free port before lighttpd binds it, so a start that ends early is tried again.
const START_ATTEMPTS = 3;

function spawnServe(settings, port, repo) {
  const env = { ...process.env, ZUVO_SHARES: settings.shares, ZUVO_TASK_ROOT: settings.taskRoot };
  const serve = path.join(repo, "scripts", "serve");
  const args = [serve, "--port", String(port), "--users", settings.users, "--build", buildDir(), "--state", settings.state];
  const server = spawn("bash", args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const exited = new Promise((resolve) => server.once("exit", (code, signal) => resolve({ code, signal })));
  return { server, exited };
}

// repo: the checkout whose scripts/serve and page are served; the build is always the test's own.
export async function startServedPage({ repo = repoRoot() } = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "zuvo-page-"));
  const settings = writeSettings(work);
  let port;
  let server;
  let exited;
  for (let attempt = 1; ; attempt += 1) {
    port = await freePort();
    ({ server, exited } = spawnServe(settings, port, repo));
    try {
      await waitUntilServing(server, port);
      break;
    } catch (error) {
      server.kill("SIGTERM");
      await exited;
      if (!error.endedEarly || attempt === START_ATTEMPTS) {
        removeWork(work);
        throw error;
      }
    }
  }
  return {
    url: `http://127.0.0.1:${port}/`,
    ...settings,
    // SIGTERM must end the server cleanly: exit status 0, within the limit.
    async stop() {
      releaseFifoReaders(settings.share);
      server.kill("SIGTERM");
      let timer;
      const limit = new Promise((resolve) => {
        timer = setTimeout(resolve, STOP_LIMIT_MS, null);
      });
      const ending = await Promise.race([exited, limit]);
      clearTimeout(timer);
      if (ending === null) server.kill("SIGKILL");
      await exited;
      removeWork(work);
      if (ending === null) throw new Error(`scripts/serve did not stop within ${STOP_LIMIT_MS} ms of SIGTERM`);
      if (ending.code !== 0) throw new Error(`scripts/serve ended with ${ending.signal ?? ending.code} on SIGTERM`);
    },
  };
}
