// Checking a checksum list: every listed file calculated on the server and compared, with the
// summary, the warnings and the report exactly as md5sum -c words them for the same list.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import {
  ARTIFACTS,
  DESKTOP,
  NEEDS_ROOT,
  closePage,
  makeFifo,
  openFolders,
  openPage,
  opensslDigest,
  screenshot,
  usePageSession,
  waitUntilUnread,
} from "./page_session.mjs";
import { SHARE, repoRoot } from "./served_page.mjs";

// A list with one FAILED, one missing, one escaped name, one line that is none, and one name in
// Latin-1 and in UTF-8, each started by its own bytes. Names are byte strings.
const LATIN1_TWIN = "\xe9t\xe9.txt";
const UTF8_TWIN = Buffer.from("été.txt").toString("latin1");

function writeFixture(folder) {
  fs.mkdirSync(folder, { recursive: true, mode: 0o755 });
  const files = {
    "good.txt": "good\n",
    "bad.txt": "changed since\n",
    "back\\slash.txt": "escaped\n",
    [LATIN1_TWIN]: "latin-1 twin, 18 b",
    [UTF8_TWIN]: "utf-8 twin 14b",
  };
  const bytesPath = (name) => Buffer.concat([Buffer.from(`${folder}/`), Buffer.from(name, "latin1")]);
  for (const [name, content] of Object.entries(files)) fs.writeFileSync(bytesPath(name), content, { mode: 0o644 });
  const digest = (name) => spawnSync("md5sum", { input: fs.readFileSync(bytesPath(name)), encoding: "utf8" }).stdout.slice(0, 32);
  const list = [
    `${digest("good.txt")}  good.txt`,
    `${"0".repeat(32)}  bad.txt`,
    `${digest("good.txt")}  missing.txt`,
    `\\${digest("back\\slash.txt")}  back\\\\slash.txt`,
    "this is no checksum line",
    `${digest(LATIN1_TWIN)}  ${LATIN1_TWIN}`,
    `${digest(UTF8_TWIN)}  ${UTF8_TWIN}`,
  ].join("\n");
  fs.writeFileSync(path.join(folder, "list.md5"), Buffer.from(`${list}\n`, "latin1"), { mode: 0o644 });
  return `${list}\n`;
}

// md5sum -c's lines for each file, and its warnings without its own name.
function md5sumCheck(folder) {
  const run = spawnSync("md5sum", ["-c", "list.md5"], { cwd: folder, encoding: "latin1" });
  const warnings = run.stderr
    .split("\n")
    .filter((line) => line.startsWith("md5sum: WARNING: "))
    .map((line) => line.slice("md5sum: ".length));
  return { lines: run.stdout.split("\n").filter(Boolean), warnings };
}

// Drops the list (a byte string) onto the page as a file from the computer.
async function dropList(page, list) {
  const dropped = await page.evaluateHandle((bytes) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(bytes)], "list.md5", { type: "text/plain" }));
    return transfer;
  }, Array.from(Buffer.from(list, "latin1")));
  await page.dispatchEvent("main", "drop", { dataTransfer: dropped });
}

// Checks the list shown and compares everything the page says with md5sum -c in the folder.
async function checkAgainstMd5sum(page, folder) {
  await page.getByRole("button", { name: "Check", exact: true }).click();
  await page.locator("#check-summary", { hasText: "Checked" }).waitFor();
  const md5sum = md5sumCheck(folder);
  const ok = md5sum.lines.filter((line) => line.endsWith(": OK")).length;
  const failed = md5sum.lines.filter((line) => line.endsWith(": FAILED")).length;
  const unread = md5sum.lines.filter((line) => line.endsWith(": FAILED open or read")).length;
  assert.deepEqual(await page.locator("#check-warnings li").allTextContents(), md5sum.warnings);
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.getByRole("button", { name: "Save the report" }).click(),
  ]);
  const report = fs.readFileSync(await download.path(), "latin1").trimEnd().split("\n");
  assert.deepEqual(report, [...md5sum.lines, ...md5sum.warnings]);
  return { ok, failed, unread, summary: await page.textContent("#check-summary") };
}

describe("checking a checksum list", { skip: NEEDS_ROOT }, () => {
  const session = usePageSession();

  test("a list dropped from the computer is checked in the folder shown, as md5sum -c checks it", async () => {
    const folder = path.join(session.served.share, "dropped");
    const list = writeFixture(folder);
    const page = await openPage(session, DESKTOP);
    await openFolders(page, SHARE, "dropped");
    await dropList(page, list);
    await page.locator("#check-list", { hasText: "list.md5 lists 6 files, 1 line improperly formatted" }).waitFor();

    const checked = await checkAgainstMd5sum(page, folder);
    assert.deepEqual([checked.ok, checked.failed, checked.unread], [4, 1, 1]);
    assert.equal(checked.summary, "Checked list.md5: 4 OK, 1 FAILED, 1 missing");
    assert.ok(await page.locator("#check-summary.check-bad").isVisible());
    const rows = await page.locator("#check-body tr").evaluateAll((trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent]));
    assert.deepEqual(rows, [
      ["bad.txt", "FAILED"],
      ["missing.txt", "missing"],
      ["good.txt", "OK"],
      ["back\\slash.txt", "OK"],
      ["⟨\\xE9⟩t⟨\\xE9⟩.txt", "OK"],
      ["été.txt", "OK"],
    ]);
    // The README's picture of a finished check, renewed only when asked so that a test run leaves the checkout as it was.
    await page.locator("#check").scrollIntoViewIfNeeded();
    const picture = process.env.ZUVO_RENEW_PICTURES === "1" ? path.join(repoRoot(), "docs", "page-check.png") : path.join(ARTIFACTS, "page-check.png");
    await page.locator("#check").screenshot({ path: picture });
    await screenshot(page, "desktop-check", true);
    await closePage(page);
  });

  test("an unreadable file, and one left unfinished by Stop, each say so", async () => {
    const folder = path.join(session.served.share, "stopped");
    fs.mkdirSync(folder, { mode: 0o755 });
    fs.writeFileSync(path.join(folder, "good.txt"), "good\n", { mode: 0o644 });
    fs.writeFileSync(path.join(folder, "locked.txt"), "nobody may read this\n", { mode: 0o000 });
    const fifo = path.join(folder, "stream.fifo");
    makeFifo(fifo);
    const digest = opensslDigest(path.join(folder, "good.txt"));
    const page = await openPage(session, DESKTOP);
    await openFolders(page, SHARE, "stopped");
    await dropList(page, `${digest}  good.txt\n${digest}  locked.txt\n${digest}  stream.fifo\n`);
    await page.getByRole("button", { name: "Check", exact: true }).click();
    await page.locator("#check-summary", { hasText: "Checking list.md5: 1 OK, 1 unreadable, 1 to go" }).waitFor();
    await page.getByRole("button", { name: "Stop the check" }).click();
    await page.locator("#check-summary", { hasText: "Checked list.md5: 1 OK, 1 unreadable, 1 not calculated" }).waitFor();
    await waitUntilUnread(fifo);
    assert.deepEqual(await page.locator("#check-warnings li").allTextContents(), [
      "WARNING: 1 listed file could not be read",
      "WARNING: 1 listed file was not calculated (stopped)",
    ]);
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      page.getByRole("button", { name: "Save the report" }).click(),
    ]);
    assert.equal(
      fs.readFileSync(await download.path(), "utf8"),
      [
        "good.txt: OK",
        "locked.txt: FAILED open or read",
        "stream.fifo: not calculated (stopped)",
        "WARNING: 1 listed file could not be read",
        "WARNING: 1 listed file was not calculated (stopped)",
        "",
      ].join("\n"),
    );
    await closePage(page);
  });
});
