// The MD5 page as a user meets it: real Chromium, lighttpd, CGI host, worker and openssl.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { launchChromium } from "./chromium.mjs";
import { LOGIN_USER, PASSWORD, SHARE, startServedPage } from "./served_page.mjs";

const ARTIFACTS = process.env.BROWSER_TEST_ARTIFACTS ?? path.join(os.tmpdir(), "zuvo-page-artifacts");
const DESKTOP = { width: 1024, height: 720 };
const PHONE = { width: 360, height: 740 };
const GONE_LIMIT_MS = 10_000;

function opensslDigest(file) {
  const output = execFileSync("openssl", ["md5", file], { encoding: "utf8" });
  return output.slice(output.lastIndexOf("= ") + 2).trim();
}

function taskRecords(taskRoot) {
  const folder = path.join(taskRoot, `zuvo-tasks-${LOGIN_USER}`);
  return fs.existsSync(folder) ? fs.readdirSync(folder).filter((name) => name.endsWith(".json")) : [];
}

// A FIFO opened for writing without blocking fails with ENXIO exactly when nobody reads it.
async function waitUntilUnread(fifo) {
  const deadline = Date.now() + GONE_LIMIT_MS;
  for (;;) {
    try {
      fs.closeSync(fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
    } catch (error) {
      if (error.code === "ENXIO") return;
      throw error;
    }
    assert.ok(Date.now() < deadline, `something still reads ${fifo} ${GONE_LIMIT_MS} ms after Stop`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function assertNoSidewaysScroll(page) {
  const { scrollWidth, clientWidth } = await page.evaluate(() => ({
    scrollWidth: document.documentElement.scrollWidth,
    clientWidth: document.documentElement.clientWidth,
  }));
  assert.ok(scrollWidth <= clientWidth, `page is ${scrollWidth} px wide in a ${clientWidth} px window`);
}

const focusedId = (page) => page.evaluate(() => document.activeElement?.id ?? "");

const NEEDS_ROOT = process.getuid() !== 0 && "needs root: every request switches to the user nobody";

describe("the MD5 page in Chromium", { skip: NEEDS_ROOT }, () => {
  let served;
  let browser;

  before(async () => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    served = await startServedPage();
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    await served?.stop();
  });

  // Every page must run without a script error and without breaking the server's Content-Security-Policy;
  // both are collected and checked at the end of its test.
  async function openPage(viewport) {
    const context = await browser.newContext({
      viewport,
      httpCredentials: { username: LOGIN_USER, password: PASSWORD },
    });
    const page = await context.newPage();
    page.scriptErrors = [];
    page.policyViolations = [];
    page.on("pageerror", (error) => page.scriptErrors.push(error.message));
    page.on("console", (message) => {
      if (/Content Security Policy/i.test(message.text())) page.policyViolations.push(message.text());
    });
    await page.goto(served.url);
    return page;
  }

  async function closePage(page) {
    await page.context().close();
    assert.deepEqual(page.scriptErrors, []);
    assert.deepEqual(page.policyViolations, []);
  }

  test("a finished calculation shows openssl's digest, and Copy puts it on the clipboard", async () => {
    const name = "notes, final.txt";
    const file = path.join(served.share, name);
    fs.writeFileSync(file, "a line of notes\n".repeat(500), { mode: 0o644 });
    const page = await openPage(PHONE);
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: served.url });

    await page.fill("#file-path", `/${SHARE}/${name}`);
    await page.getByRole("button", { name: "Start" }).click();
    await page.locator("#digest").waitFor({ state: "visible" });

    assert.equal(await page.textContent("#digest"), opensslDigest(file));
    assert.equal(await page.textContent("#result-path"), `/${SHARE}/${name}`);
    assert.equal(await page.textContent("#status"), "Finished.");
    assert.equal(await focusedId(page), "copy");
    await assertNoSidewaysScroll(page);
    await page.screenshot({ path: path.join(ARTIFACTS, "phone-result.png"), fullPage: true });

    await page.getByRole("button", { name: "Copy" }).click();
    await page.locator("#copy-status", { hasText: "Copied." }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), opensslDigest(file));
    await closePage(page);
  });

  test("a long calculation shows its progress and Stop ends it, all by keyboard", async () => {
    const fifo = path.join(served.share, "never-ends.fifo");
    execFileSync("mkfifo", ["-m", "0644", fifo]);
    const page = await openPage(DESKTOP);
    const earlier = taskRecords(served.taskRoot);

    await page.keyboard.press("Tab");
    assert.equal(await focusedId(page), "file-path");
    await page.keyboard.type(`/${SHARE}/never-ends.fifo`);
    await page.keyboard.press("Enter");
    await page.locator("#running").waitFor({ state: "visible" });
    await page.waitForFunction(() => Number.parseInt(document.getElementById("elapsed").textContent, 10) >= 1);
    assert.match(await page.textContent("#status"), /^Calculating the MD5 of \/files\/never-ends\.fifo/);
    assert.equal(taskRecords(served.taskRoot).filter((name) => !earlier.includes(name)).length, 1);

    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal(await focusedId(page), "stop");
    assert.notEqual(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), "none");
    await page.screenshot({ path: path.join(ARTIFACTS, "desktop-running.png") });
    await page.keyboard.press("Enter");

    await page.locator("#status", { hasText: /^Stopped\.$/ }).waitFor();
    assert.ok(await page.locator("#running").isHidden());
    assert.equal(await focusedId(page), "file-path");
    assert.deepEqual(taskRecords(served.taskRoot), earlier);
    await waitUntilUnread(fifo);
    await closePage(page);
  });

  test("a Stop pressed before the answer to Start arrives still ends the worker", async () => {
    const fifo = path.join(served.share, "held.fifo");
    execFileSync("mkfifo", ["-m", "0644", fifo]);
    const page = await openPage(DESKTOP);
    const earlier = taskRecords(served.taskRoot);
    let releaseStart;
    const startHeld = new Promise((resolve) => {
      releaseStart = resolve;
    });
    let startReached;
    const startSent = new Promise((resolve) => {
      startReached = resolve;
    });
    // The server gets the start at once; only its answer is held back from the page.
    await page.route("**/webapi/entry.cgi", async (route) => {
      if (!route.request().postData()?.includes("method=start")) return route.continue();
      const response = await route.fetch();
      startReached();
      await startHeld;
      return route.fulfill({ response });
    });

    await page.fill("#file-path", `/${SHARE}/held.fifo`);
    await page.getByRole("button", { name: "Start" }).click();
    await startSent;
    await page.getByRole("button", { name: "Stop" }).click();
    assert.equal(await page.textContent("#status"), "Stopping…");
    releaseStart();

    await page.locator("#status", { hasText: /^Stopped\.$/ }).waitFor();
    assert.deepEqual(taskRecords(served.taskRoot), earlier);
    await waitUntilUnread(fifo);
    await closePage(page);
  });

  test("a refused request shows what went wrong", async (t) => {
    const cases = [
      { what: "a file that does not exist", path: `/${SHARE}/missing.txt`, message: "The file does not exist (code 418)." },
      { what: "a path above its share", path: `/${SHARE}/../etc/passwd`, message: "The path leads outside its share (code 1005)." },
      { what: "a share the user may not list", path: "/elsewhere/file.txt", message: "You have no permission to list this share (code 407)." },
      { what: "an empty field", path: "  ", message: "Enter a path in a share, for example /home/file.txt." },
    ];
    const page = await openPage(DESKTOP);
    for (const { what, path: filePath, message } of cases) {
      await t.test(what, async () => {
        await page.fill("#file-path", filePath);
        await page.press("#file-path", "Enter");
        await page.locator("#problem-text", { hasText: message }).waitFor();
        assert.ok(await page.locator("#result").isHidden());
        assert.ok(await page.locator("#running").isHidden());
      });
    }
    await page.screenshot({ path: path.join(ARTIFACTS, "desktop-error.png") });
    await closePage(page);
  });

  test("a failed calculation lists its errors as text, markup in the path included", async () => {
    const name = `<img src=x onerror="document.title='injected'">.txt`;
    fs.writeFileSync(path.join(served.share, name), "unreadable\n", { mode: 0o000 });
    const realPath = path.join(fs.realpathSync(served.share), name);
    const page = await openPage(PHONE);
    const title = await page.title();

    await page.fill("#file-path", `/${SHARE}/${name}`);
    await page.press("#file-path", "Enter");
    await page.locator("#problem-items li").first().waitFor();

    assert.equal(await page.textContent("#status"), "The calculation failed.");
    assert.equal(await page.textContent("#problem-text"), `The MD5 of /${SHARE}/${name} could not be calculated:`);
    assert.deepEqual(await page.locator("#problem-items li").allTextContents(), [
      `${realPath}: The file could not be read, or the tool gave no digest for it (code 401).`,
    ]);
    assert.equal(await page.locator("#task img").count(), 0);
    assert.equal(await page.title(), title);
    await assertNoSidewaysScroll(page);
    await page.screenshot({ path: path.join(ARTIFACTS, "phone-errors.png"), fullPage: true });
    await closePage(page);
  });
});
