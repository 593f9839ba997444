// Choosing files in the browser of shares and folders, by mouse and by keyboard, then following and verifying one.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { before, describe, test } from "node:test";

import {
  DESKTOP,
  NEEDS_ROOT,
  closePage,
  findTool,
  holdFolderRequests,
  makeFifo,
  numberedFiles,
  openFolders,
  openPage,
  opensslDigest,
  screenshot,
  sparseFile,
  tickFile,
  usePageSession,
  waitUntil,
} from "./page_session.mjs";
import { SHARE } from "./served_page.mjs";

// Big enough that the tool is still reading when it is found and held.
const BIG_SIZE = 2 * 1024 ** 3;
const DIGEST_LIMIT_MS = 120_000;
const MANY = 150;

const focusedLabel = (page) =>
  page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent ?? "");

// Arrows through the list until the entry with the label has the focus.
async function arrowTo(page, label) {
  await page.keyboard.press("Home");
  for (let step = 0; step < MANY + 10; step += 1) {
    if ((await focusedLabel(page)) === label) return;
    await page.keyboard.press("ArrowDown");
  }
  assert.fail(`no entry "${label}" in the list`);
}

describe("the file browser", { skip: NEEDS_ROOT }, () => {
  const session = usePageSession();
  let big;

  before(() => {
    const share = session.served.share;
    fs.mkdirSync(path.join(share, "big"), { mode: 0o755 });
    big = path.join(share, "big", "zeros.bin");
    sparseFile(big, BIG_SIZE);
    const many = path.join(share, "many");
    numberedFiles(many, MANY, "file-", 3);
    fs.mkdirSync(path.join(many, "sub"), { mode: 0o755 });
    makeFifo(path.join(many, "pipe"));
    const keys = path.join(share, "keys");
    fs.mkdirSync(path.join(keys, "inner"), { recursive: true, mode: 0o755 });
    fs.writeFileSync(path.join(keys, "one.txt"), "one\n", { mode: 0o644 });
    fs.writeFileSync(path.join(keys, "two.txt"), "two\n", { mode: 0o644 });
  });

  test("browse, start, progress, digest, verify", async () => {
    const page = await openPage(session, DESKTOP);
    await openFolders(page, SHARE, "big");
    assert.deepEqual(await page.locator("#crumbs li").allTextContents(), ["Shares", SHARE, "big"]);
    assert.deepEqual(await page.locator("#entries .entry-size").allTextContents(), ["2.0 GiB"]);

    await page.getByRole("button", { name: "zeros.bin" }).click();
    // The tool is held while the page shows how far it got, then let go for a moment, so a speed is measured.
    const tool = await waitUntil("the tool reads zeros.bin", () => findTool(big));
    process.kill(tool, "SIGSTOP");
    try {
      await page.waitForFunction(() => document.getElementById("bar").hasAttribute("aria-valuenow"));
      assert.match(await page.textContent("#progress-text"), /^\d+ % · [\d.]+ (bytes|KiB|MiB|GiB) of 2\.0 GiB/);
      assert.match(await page.title(), /^\d+ % · zeros\.bin$/);
      process.kill(tool, "SIGCONT");
      await new Promise((resolve) => setTimeout(resolve, 300));
      process.kill(tool, "SIGSTOP");
      await page.locator("#progress-text", { hasText: /\/s · about .+ left$/ }).waitFor();
      const percent = Number(await page.getAttribute("#bar", "aria-valuenow"));
      assert.ok(percent >= 0 && percent < 100, `the bar stands at ${percent} %`);
      await screenshot(page, "desktop-progress");
    } finally {
      process.kill(tool, "SIGCONT");
    }

    await page.locator("#digest").waitFor({ state: "visible", timeout: DIGEST_LIMIT_MS });
    const digest = opensslDigest(big);
    assert.equal(await page.textContent("#digest"), digest);
    assert.equal(await page.textContent("#result-path"), `/${SHARE}/big/zeros.bin`);

    await page.fill("#expected", `MD5 (zeros.bin) = ${"0".repeat(32)}`);
    await page.locator("#verdict", { hasText: "✗ The digest does NOT match." }).waitFor();
    const mismatchColour = await page.evaluate(() => getComputedStyle(document.getElementById("verdict")).color);
    await page.fill("#expected", `${digest.toUpperCase()}  zeros.bin\n`);
    await page.locator("#verdict", { hasText: "✓ The digest matches." }).waitFor();
    const matchColour = await page.evaluate(() => getComputedStyle(document.getElementById("verdict")).color);
    assert.notEqual(matchColour, mismatchColour);
    assert.equal(await page.getAttribute("#verdict", "role"), "status");
    await screenshot(page, "desktop-verified");
    await closePage(page);
  });

  test("a big folder comes in pages, folders first, and offers only regular files", async () => {
    const page = await openPage(session, DESKTOP);
    await openFolders(page, SHARE, "many");
    const names = page.locator("#entries .entry-name");
    assert.equal(await names.count(), 100);
    assert.deepEqual((await names.allTextContents()).slice(0, 2), ["sub/", "file-000.txt"]);
    assert.equal(await page.textContent("#page-info"), `1–100 of ${MANY + 2}`);
    assert.ok(await page.locator("#page-previous").isDisabled());
    // Only files can be ticked.
    assert.equal(await page.locator("#entries .entry-pick").count(), 99);

    await page.getByRole("button", { name: "Next" }).click();
    await page.locator("#page-info", { hasText: `101–${MANY + 2} of ${MANY + 2}` }).waitFor();
    assert.deepEqual((await names.allTextContents()).slice(-2), [`file-${MANY - 1}.txt`, "pipe"]);
    assert.ok(await page.locator("#page-next").isDisabled());
    // The FIFO is named but not offered.
    assert.equal(await page.locator("#entries .entry-pick").count(), 51);
    assert.equal(await page.locator("#entries .entry-other .entry-size").textContent(), "not a regular file");

    await page.getByRole("button", { name: SHARE, exact: true }).click();
    await page.locator("#crumbs .crumb-here", { hasText: SHARE }).waitFor();
    assert.ok(await page.locator("#pager").isHidden());
    await closePage(page);
  });

  test("keyboard only: into a folder, tick two files, calculate them, up again, start one, Escape stops it", async () => {
    const page = await openPage(session, DESKTOP);
    await page.getByRole("button", { name: `Folder ${SHARE}` }).waitFor();
    await page.keyboard.press("Tab");
    assert.equal(await focusedLabel(page), `Folder ${SHARE}`);
    assert.notEqual(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), "none");
    await page.keyboard.press("Enter");
    await page.locator("#crumbs .crumb-here", { hasText: SHARE }).waitFor();
    await arrowTo(page, "Folder keys");
    await page.keyboard.press("Enter");
    await page.locator("#crumbs .crumb-here", { hasText: "keys" }).waitFor();

    await arrowTo(page, "one.txt, 4 bytes");
    await page.keyboard.press("Space");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focusedLabel(page), "two.txt, 4 bytes");
    await page.keyboard.press("Space");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Calculate the MD5 of 2 files");
    await page.keyboard.press("Enter");
    await page.locator("#status", { hasText: "Finished 2 files: 2 digests." }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), "save-md5");
    const digests = await page.locator("#results-body .digest-cell").allTextContents();
    assert.deepEqual(digests.sort(), ["one.txt", "two.txt"].map((name) => opensslDigest(path.join(session.served.share, "keys", name))).sort());

    // Back to the list, where the last entry focused takes the focus again.
    const inList = () => page.evaluate(() => document.activeElement.closest("#entries") !== null);
    for (let step = 0; step < 5 && !(await inList()); step += 1) await page.keyboard.press("Shift+Tab");
    assert.equal(await focusedLabel(page), "two.txt, 4 bytes");
    await page.keyboard.press("Backspace");
    await page.locator("#crumbs .crumb-here", { hasText: SHARE }).waitFor();
    assert.equal(await focusedLabel(page), "Folder keys", "the folder left has the focus");
    await arrowTo(page, "Folder big");
    await page.keyboard.press("Enter");
    await page.locator("#crumbs .crumb-here", { hasText: "big" }).waitFor();
    await arrowTo(page, "zeros.bin, 2.0 GiB");
    await page.keyboard.press("Enter");
    await page.locator("#running").waitFor({ state: "visible" });
    await page.keyboard.press("Escape");
    await page.locator("#status", { hasText: /^Stopped\.$/ }).waitFor();
    await waitUntil("the tool of zeros.bin ends", () => findTool(big) === null);
    await closePage(page);
  });

  test("Select all still reading its folder: the count says so, and Clear selection is not undone", async () => {
    numberedFiles(path.join(session.served.share, "select-all-slow"), 150, "f", 3);
    const page = await openPage(session, DESKTOP);
    await openFolders(page, SHARE, "select-all-slow");
    await tickFile(page, "f000.txt");
    await page.locator("#compute-selected", { hasText: "Calculate the MD5 of 1 file" }).waitFor();
    // The walk of Select all asks in pages of 1,000; hold them, as a slow server or a big folder would.
    const walk = await holdFolderRequests(page, (url) => url.searchParams.get("limit") === "1000");
    await page.getByRole("button", { name: "Select all files here" }).click();
    while (walk.held.length === 0) await new Promise((resolve) => setTimeout(resolve, 20));
    const during = await page.evaluate(() => ({
      button: document.getElementById("compute-selected").textContent,
      enabled: !document.getElementById("compute-selected").disabled,
      summary: document.getElementById("selection-summary").textContent,
    }));
    await page.getByRole("button", { name: "Clear selection" }).click();
    walk.release();
    await page.waitForTimeout(1_000);
    const after = await page.evaluate(() => ({
      hidden: document.getElementById("selection").hidden,
      summary: document.getElementById("selection-summary").textContent,
      ticked: document.querySelectorAll("#entries .entry-pick:checked").length,
    }));
    await closePage(page);
    assert.deepEqual(
      { during, after },
      {
        during: { button: "Calculate the MD5 of 1 file", enabled: false, summary: during.summary },
        after: { hidden: true, summary: after.summary, ticked: 0 },
      },
      `while Select all read the folder the page offered: ${JSON.stringify(during)}; after Clear selection: ${JSON.stringify(after)}`,
    );
  });

  test("a folder opened while another still loads pages on in the same order", async () => {
    const share = session.served.share;
    const slow = path.join(share, "slow-folder");
    fs.mkdirSync(slow, { mode: 0o755 });
    fs.writeFileSync(path.join(slow, "x.txt"), "x\n", { mode: 0o644 });
    const big = path.join(share, "paged");
    fs.mkdirSync(big, { mode: 0o755 });
    // Byte order and the page's order differ: "file 10" after "file 9" for people, before it in bytes.
    const names = Array.from({ length: 150 }, (_, index) => `file ${index}.txt`);
    for (const name of names) fs.writeFileSync(path.join(big, name), "", { mode: 0o644 });
    const page = await openPage(session, DESKTOP);
    await openFolders(page, SHARE);
    const hold = await holdFolderRequests(page, (url) => url.searchParams.get("path") === `/${SHARE}/slow-folder`);
    await page.getByRole("button", { name: "Folder slow-folder", exact: true }).click();
    while (hold.held.length === 0) await new Promise((resolve) => setTimeout(resolve, 20));
    // The user changes their mind and opens the other folder while the first still loads.
    await page.getByRole("button", { name: "Folder paged", exact: true }).click();
    await page.locator("#crumbs .crumb-here", { hasText: "paged" }).waitFor();
    await page.locator("#page-info", { hasText: "1–100 of 150" }).waitFor();
    hold.release();
    await page.waitForTimeout(500);
    const first = await page.locator("#entries .entry-name").evaluateAll((names) => names.map((n) => n.textContent));
    await page.getByRole("button", { name: "Next" }).click();
    await page.locator("#page-info", { hasText: "101–150 of 150" }).waitFor();
    const second = await page.locator("#entries .entry-name").evaluateAll((names) => names.map((n) => n.textContent));
    await closePage(page);
    const shown = [...first, ...second];
    const missing = names.filter((name) => !shown.includes(name));
    assert.deepEqual({ shown: shown.length, distinct: new Set(shown).size, missing }, { shown: 150, distinct: 150, missing: [] });
  });
});
