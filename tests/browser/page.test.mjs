// The MD5 page with a typed path, as a user meets it: real Chromium, lighttpd, CGI host, worker and openssl.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import {
  DESKTOP,
  NEEDS_ROOT,
  PHONE,
  assertNoSidewaysScroll,
  closePage,
  focusedId,
  makeFifo,
  openPage,
  opensslDigest,
  screenshot,
  taskRecords,
  usePageSession,
  waitUntilUnread,
} from "./page_session.mjs";
import { SHARE } from "./served_page.mjs";

// The typed path's hint names a real share once the page knows them.
async function openWithShares(session, viewport) {
  const page = await openPage(session, viewport);
  await page.locator("#path-example", { hasText: `/${SHARE}/file.txt` }).waitFor();
  return page;
}

describe("a typed path", { skip: NEEDS_ROOT }, () => {
  const session = usePageSession();

  test("a finished calculation shows openssl's digest, and Copy puts it on the clipboard", async () => {
    const name = "notes, final.txt";
    const file = path.join(session.served.share, name);
    fs.writeFileSync(file, "a line of notes\n".repeat(500), { mode: 0o644 });
    const page = await openWithShares(session, PHONE);
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: session.served.url });

    await page.fill("#file-path", `/${SHARE}/${name}`);
    await page.getByRole("button", { name: "Start" }).click();
    await page.locator("#digest").waitFor({ state: "visible" });

    assert.equal(await page.textContent("#digest"), opensslDigest(file));
    assert.equal(await page.textContent("#result-path"), `/${SHARE}/${name}`);
    assert.equal(await page.textContent("#status"), "Finished.");
    assert.equal(await page.textContent("#announce"), `MD5 of /${SHARE}/${name}: ${opensslDigest(file)}`);
    assert.equal(await page.title(), `Done: ${name} · MD5 of files`);
    await page.locator("#results-body td[data-label=Size]", { hasText: "7.8 KiB" }).waitFor();
    assert.equal(await focusedId(page), "copy");
    await assertNoSidewaysScroll(page);
    await screenshot(page, "phone-result", true);

    await page.getByRole("button", { name: "Copy" }).click();
    await page.locator("#copy-status", { hasText: "Copied." }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), opensslDigest(file));
    await closePage(page);
  });

  test("a long calculation shows its time and Stop ends it, all by keyboard", async () => {
    const fifo = path.join(session.served.share, "never-ends.fifo");
    makeFifo(fifo);
    const page = await openWithShares(session, DESKTOP);
    const earlier = taskRecords(session.served.taskRoot);

    await page.focus("#file-path");
    await page.keyboard.type(`/${SHARE}/never-ends.fifo`);
    await page.keyboard.press("Enter");
    await page.locator("#status", { hasText: `Calculating the MD5 of /${SHARE}/never-ends.fifo…` }).waitFor();
    // The status is a live region: the ticking clock must not make a screen reader repeat it.
    await page.evaluate(() => {
      window.statusChanges = 0;
      new MutationObserver(() => {
        window.statusChanges += 1;
      }).observe(document.getElementById("status"), { childList: true, characterData: true, subtree: true });
    });
    await page.waitForFunction(() => Number.parseInt(document.getElementById("elapsed").textContent, 10) >= 2);
    assert.equal(await page.evaluate(() => window.statusChanges), 0);
    // A FIFO has no size to measure against: the bar has no value.
    assert.equal(await page.getAttribute("#bar", "aria-valuenow"), null);
    assert.equal(taskRecords(session.served.taskRoot).filter((name) => !earlier.includes(name)).length, 1);

    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal(await focusedId(page), "stop");
    assert.notEqual(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), "none");
    await screenshot(page, "desktop-running");
    await page.keyboard.press("Enter");

    await page.locator("#status", { hasText: /^Stopped\.$/ }).waitFor();
    assert.ok(await page.locator("#running").isHidden());
    assert.equal(await focusedId(page), "file-path");
    assert.deepEqual(taskRecords(session.served.taskRoot), earlier);
    await waitUntilUnread(fifo);
    await closePage(page);
  });

  test("a Stop pressed before the answer to Start arrives still ends the worker", async () => {
    const fifo = path.join(session.served.share, "held.fifo");
    makeFifo(fifo);
    const page = await openWithShares(session, DESKTOP);
    const earlier = taskRecords(session.served.taskRoot);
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
    await page.getByRole("button", { name: "Stop", exact: true }).click();
    assert.equal(await page.textContent("#status"), "Stopping…");
    releaseStart();

    await page.locator("#status", { hasText: /^Stopped\.$/ }).waitFor();
    assert.deepEqual(taskRecords(session.served.taskRoot), earlier);
    await waitUntilUnread(fifo);
    await closePage(page);
  });

  test("a refused path says what went wrong in the user's terms", async (t) => {
    const cases = [
      { what: "a file that does not exist", path: `/${SHARE}/missing.txt`, message: "The file does not exist (code 418)." },
      { what: "a path above its share", path: `/${SHARE}/../etc/passwd`, message: "The path leads outside its share (code 1005)." },
      { what: "an unknown share", path: "/elsewhere/file.txt", message: "There is no share named elsewhere that you may list." },
      {
        what: "no leading slash",
        path: `${SHARE}/file.txt`,
        message: `A path starts with / and the name of a share, for example /${SHARE}/file.txt.`,
      },
      { what: "an empty field", path: "  ", message: `Enter a path in a share, for example /${SHARE}/file.txt.` },
    ];
    const page = await openWithShares(session, DESKTOP);
    for (const { what, path: filePath, message } of cases) {
      await t.test(what, async () => {
        await page.fill("#file-path", filePath);
        await page.press("#file-path", "Enter");
        await page.locator("#problem-text", { hasText: message }).waitFor();
        assert.ok(await page.locator("#result").isHidden());
        assert.ok(await page.locator("#running").isHidden());
      });
    }
    await screenshot(page, "desktop-error");

    await t.test("a folder is opened in the browser, not calculated", async () => {
      fs.mkdirSync(path.join(session.served.share, "typed-folder"), { mode: 0o755 });
      fs.writeFileSync(path.join(session.served.share, "typed-folder", "inside.txt"), "inside\n", { mode: 0o644 });
      const before = taskRecords(session.served.taskRoot);
      await page.fill("#file-path", `/${SHARE}/typed-folder`);
      await page.press("#file-path", "Enter");
      await page.locator("#status", { hasText: `/${SHARE}/typed-folder is a folder: choose its files above.` }).waitFor();
      assert.deepEqual(await page.locator("#entries .entry-name").allTextContents(), ["inside.txt"]);
      assert.deepEqual(taskRecords(session.served.taskRoot), before);
    });
    await closePage(page);
  });

  test("a failed calculation names the chosen path and says why, markup in the name included", async () => {
    const name = `<img src=x onerror="document.title='injected'">.txt`;
    fs.writeFileSync(path.join(session.served.share, name), "unreadable\n", { mode: 0o000 });
    const page = await openWithShares(session, PHONE);

    await page.fill("#file-path", `/${SHARE}/${name}`);
    await page.press("#file-path", "Enter");
    await page.locator("#problem").waitFor();

    // The reason once in the box, the path once with it; the status line does not repeat the failure.
    assert.ok(await page.locator("#status").isHidden());
    assert.equal(
      await page.textContent("#problem-text"),
      `The MD5 of /${SHARE}/${name} could not be calculated: could not be read: no permission, or not a regular file (code 401).`,
    );
    assert.equal(await page.locator("#problem-items li").count(), 0);
    assert.equal(await page.locator("main img").count(), 0);
    assert.equal(await page.title(), `Failed: ${name} · MD5 of files`);
    await assertNoSidewaysScroll(page);
    await screenshot(page, "phone-errors", true);
    await closePage(page);
  });
});
