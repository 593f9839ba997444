// Nothing left out without saying so: a save names the rows it leaves out and saves them apart,
// and every row's digest can be verified.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import {
  DESKTOP,
  NEEDS_ROOT,
  closePage,
  feedFifo,
  makeFifo,
  openFolders,
  openPage,
  tickFile,
  usePageSession,
  waitUntilUnread,
} from "./page_session.mjs";
import { SHARE } from "./served_page.mjs";

const EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e";
const EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

async function download(page, button) {
  const [saved] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: button }).click()]);
  return { name: saved.suggestedFilename(), text: fs.readFileSync(await saved.path(), "utf8") };
}

describe("nothing left out", { skip: NEEDS_ROOT }, () => {
  const session = usePageSession();

  test("an empty file, a link and an unreadable file: the save names the failed one, which saves apart", async () => {
    const folder = path.join(session.served.share, "three");
    fs.mkdirSync(folder, { mode: 0o755 });
    fs.writeFileSync(path.join(folder, "empty.txt"), "", { mode: 0o644 });
    fs.writeFileSync(path.join(folder, "target.dat"), "the link's target\n", { mode: 0o644 });
    fs.symlinkSync("target.dat", path.join(folder, "link.txt"));
    fs.writeFileSync(path.join(folder, "locked.txt"), "nobody may read this\n", { mode: 0o000 });
    const page = await openPage(session, DESKTOP);
    await openFolders(page, SHARE, "three");
    for (const name of ["empty.txt", "link.txt", "locked.txt"]) await tickFile(page, name);
    await page.getByRole("button", { name: "Calculate the MD5 of 3 files" }).click();
    await page.locator("#status", { hasText: "Finished 3 files: 2 digests, 1 failed." }).waitFor();

    const md5 = await download(page, "Save as .md5");
    assert.equal(md5.text.trimEnd().split("\n").length, 2);
    assert.match(await page.textContent("#save-status"), /: 2 saved; 1 failed and 0 stopped are not in the file\./);
    fs.writeFileSync(path.join(folder, md5.name), md5.text);
    const checked = execFileSync("md5sum", ["--strict", "-c", md5.name], { cwd: folder, encoding: "utf8" });
    assert.deepEqual(checked.trim().split("\n").sort(), ["empty.txt: OK", "link.txt: OK"]);

    const leftOut = await download(page, "Save the files left out");
    assert.equal(leftOut.name, "three-left-out.txt");
    assert.equal(leftOut.text, "locked.txt: could not be read: no permission, or not a regular file (code 401).\n");

    // Any row verifies, not only a single file's result; other algorithms' digests are named.
    await page.getByRole("button", { name: `Verify /${SHARE}/three/empty.txt` }).click();
    assert.equal(await page.textContent("#result-path"), `/${SHARE}/three/empty.txt`);
    const cases = [
      { expected: `MD5: ${EMPTY_MD5}`, verdict: "✓ The digest matches." },
      { expected: `Checksum (MD5): ${EMPTY_MD5.toUpperCase()}`, verdict: "✓ The digest matches." },
      { expected: EMPTY_MD5.replace(/(..)(?!$)/g, "$1:"), verdict: "✓ The digest matches." },
      { expected: EMPTY_SHA256, verdict: "This looks like a SHA-256 digest (64 hex digits); this page computes MD5." },
    ];
    for (const { expected, verdict } of cases) {
      await page.fill("#expected", expected);
      await page.locator("#verdict", { hasText: verdict }).waitFor();
    }
    await page.getByRole("button", { name: `Verify /${SHARE}/three/link.txt` }).click();
    await page.fill("#expected", `MD5: ${EMPTY_MD5}`);
    await page.locator("#verdict", { hasText: "✗ The digest does NOT match." }).waitFor();
    await closePage(page);
  });

  test("Save as .md5 while a row still runs says that row is not in the file", async () => {
    const folder = path.join(session.served.share, "saving");
    fs.mkdirSync(folder, { mode: 0o755 });
    fs.writeFileSync(path.join(folder, "done.txt"), "done\n", { mode: 0o644 });
    makeFifo(path.join(folder, "slow.fifo"));
    const page = await openPage(session, DESKTOP);
    // A FIFO runs until it is fed: a row that is still running when Save is pressed.
    await page.locator("#path-example", { hasText: `/${SHARE}/file.txt` }).waitFor();
    await page.fill("#file-path", `/${SHARE}/saving/slow.fifo`);
    await page.press("#file-path", "Enter");
    await page.locator("#status", { hasText: `Calculating the MD5 of /${SHARE}/saving/slow.fifo…` }).waitFor();
    await openFolders(page, SHARE, "saving");
    await tickFile(page, "done.txt");
    await page.getByRole("button", { name: "Calculate the MD5 of 1 file" }).click();
    await page.locator("#results-body tr.task-done").waitFor();
    await page.locator("#results-body tr.task-running").waitFor();
    const [saved] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Save as .md5" }).click()]);
    const text = fs.readFileSync(await saved.path(), "utf8");
    assert.equal(text.trimEnd().split("\n").length, 1, "only the finished row is in the file");
    const status = await page.textContent("#save-status");
    try {
      // The file leaves out slow.fifo, still running: the save must not read as complete.
      assert.match(status, /1 saved;.*running/, `the save status reads: ${status}`);
    } finally {
      await feedFifo(path.join(folder, "slow.fifo"), "late\n");
      await waitUntilUnread(path.join(folder, "slow.fifo"));
      await closePage(page);
    }
  });
});
