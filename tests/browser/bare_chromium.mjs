// Chromium driven over its DevTools pipe with nothing but page scripts, for figures: Playwright
// pauses every request of a context with a login until the test lets it go, and reports each over
// CDP, which at thousands of requests measures the test tool more than the page.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { QUIET_FLAGS, findChromium } from "./chromium.mjs";

const STOP_LIMIT_MS = 10_000;

export async function launchBareChromium() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "zuvo-bare-chromium-"));
  const args = ["--headless", "--remote-debugging-pipe", `--user-data-dir=${profile}`, ...QUIET_FLAGS];
  if (process.getuid() === 0) args.push("--no-sandbox");
  // The pipe is the child's descriptors 3 (commands) and 4 (replies).
  const chromium = spawn(findChromium(), [...args, "about:blank"], {
    stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"],
  });
  const pending = new Map();
  const exited = new Promise((resolve) => chromium.once("exit", resolve));
  // A browser that ended answers nothing more: what waits for it fails.
  exited.then(() => {
    for (const { reject } of pending.values()) reject(new Error("Chromium ended"));
    pending.clear();
  });
  const [commands, replies] = [chromium.stdio[3], chromium.stdio[4]];
  let lastId = 0;
  let unread = "";
  replies.setEncoding("utf8");
  replies.on("data", (chunk) => {
    const messages = (unread + chunk).split("\0");
    unread = messages.pop();
    for (const message of messages) {
      const { id, result, error } = JSON.parse(message);
      const settle = pending.get(id);
      pending.delete(id);
      if (error) settle?.reject(new Error(`${error.message} (${error.code})`));
      else settle?.resolve(result);
    }
  });
  const send = (method, params = {}, sessionId = undefined) =>
    new Promise((resolve, reject) => {
      lastId += 1;
      pending.set(lastId, { resolve, reject });
      commands.write(`${JSON.stringify({ id: lastId, method, params, sessionId })}\0`);
    });

  // Browser.close ends the browser's own processes before the browser, which a signal does not:
  // they would still be writing the profile as it is removed.
  const close = async () => {
    const timer = setTimeout(() => chromium.kill("SIGKILL"), STOP_LIMIT_MS);
    send("Browser.close").catch(() => chromium.kill("SIGTERM"));
    await exited;
    clearTimeout(timer);
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  };
  let sessionId;
  try {
    const { targetInfos } = await send("Target.getTargets");
    const { targetId } = targetInfos.find((target) => target.type === "page");
    ({ sessionId } = await send("Target.attachToTarget", { targetId, flatten: true }));
  } catch (error) {
    await close();
    throw error;
  }
  // Resolves once the new document is there, not when it has loaded.
  const navigate = (url) => send("Page.navigate", { url }, sessionId);
  return {
    // The URL opened once with the login in it, as after a login prompt: the browser then sends
    // the login with every request of that origin.
    logIn(url, user, password) {
      const withLogin = new URL(url);
      withLogin.username = user;
      withLogin.password = password;
      return navigate(withLogin.href);
    },
    navigate,
    // The value of the expression, awaited when it is a promise; a thrown error throws here.
    async evaluate(expression) {
      const { result, exceptionDetails } = await send(
        "Runtime.evaluate",
        { expression, awaitPromise: true, returnByValue: true },
        sessionId,
      );
      if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
      return result.value;
    },
    close,
  };
}
