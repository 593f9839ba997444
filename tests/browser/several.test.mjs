// Several files at once: one task each, a results table, and a .md5 file that md5sum -c accepts.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import {
  DESKTOP,
  NEEDS_ROOT,
  closePage,
  openFolders,
  openPage,
  opensslDigest,
  screenshot,
  tickFile,
  usePageSession,
} from "./page_session.mjs";
import { SHARE } from "./served_page.mjs";

function writeFiles(folder, files) {
  fs.mkdirSync(folder, { recursive: true, mode: 0o755 });
  for (const [name, content, mode = 0o644] of files) {
    fs.mkdirSync(path.dirname(path.join(folder, name)), { recursive: true, mode: 0o755 });
    fs.writeFileSync(path.join(folder, name), content, { mode });
  }
}

describe("several files", { skip: NEEDS_ROOT }, () => {
  const session = usePageSession();

  test("ticked in two folders, they get a row each, and the saved .md5 passes md5sum -c", async () => {
    const folder = path.join(session.served.share, "batch");
    writeFiles(folder, [
      ["a.txt", "first\n"],
      ["b c.txt", "second, with a space in its name\n"],
      ["locked.txt", "nobody may read this\n", 0o000],
      ["sub/d.txt", "fourth\n".repeat(1000)],
    ]);
    const page = await openPage(session, DESKTOP);
    await openFolders(page, SHARE, "batch");
    for (const name of ["a.txt", "b c.txt", "locked.txt"]) await tickFile(page, name);
    await openFolders(page, "sub");
    await tickFile(page, "d.txt");
    await page.getByRole("button", { name: "Calculate the MD5 of 4 files" }).click();

    await page.locator("#status", { hasText: "Finished 4 files: 3 digests, 1 failed." }).waitFor();
    assert.equal(await page.textContent("#results-caption"), `Files in /${SHARE}/batch`);
    const rows = await page.locator("#results-body tr").evaluateAll((trs) =>
      trs.map((tr) => [...tr.cells].slice(0, 3).map((td) => td.textContent)),
    );
    const digest = (name) => opensslDigest(path.join(folder, name));
    assert.deepEqual(rows, [
      ["a.txt", "6 bytes", digest("a.txt")],
      ["b c.txt", "33 bytes", digest("b c.txt")],
      ["locked.txt", "21 bytes", "could not be read: no permission, or not a regular file (code 401)."],
      ["sub/d.txt", "6.8 KiB", digest("sub/d.txt")],
    ]);
    assert.equal(await page.title(), "Done: 4 files · MD5 of files");
    await screenshot(page, "desktop-several", true);

    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Save as .md5" }).click()]);
    assert.equal(download.suggestedFilename(), "batch.md5");
    const saved = path.join(folder, "batch.md5");
    await download.saveAs(saved);
    const checked = execFileSync("md5sum", ["--strict", "-c", "batch.md5"], { cwd: folder, encoding: "utf8" });
    assert.deepEqual(checked.trim().split("\n").sort(), ["a.txt: OK", "b c.txt: OK", "sub/d.txt: OK"]);

    // Cleared rows are forgotten by the browser too, so a reload does not bring them back; it opens the same folder.
    await page.getByRole("button", { name: "Clear finished" }).click();
    assert.ok(await page.locator("#results").isHidden());
    await page.reload();
    await page.locator("#crumbs .crumb-here", { hasText: "sub" }).waitFor();
    assert.ok(await page.locator("#results").isHidden());
    await closePage(page);
  });

  test("at most 24 tasks talk to the server at once, and every file still gets its digest", async () => {
    const folder = path.join(session.served.share, "wide");
    const names = Array.from({ length: 30 }, (_, index) => `w${index}.txt`);
    writeFiles(folder, names.map((name) => [name, `${name}\n`]));
    const page = await openPage(session, DESKTOP);
    let inFlight = 0;
    let most = 0;
    // Each start's answer is held a little, so starts sent together overlap.
    await page.route("**/webapi/entry.cgi**", async (route) => {
      const request = route.request();
      if (!`${request.url()} ${request.postData()}`.includes("ZUVO.Tarnel.MD5")) return route.continue();
      inFlight += 1;
      most = Math.max(most, inFlight);
      const response = await route.fetch();
      if (request.postData()?.includes("method=start")) await new Promise((resolve) => setTimeout(resolve, 300));
      inFlight -= 1;
      return route.fulfill({ response });
    });
    await openFolders(page, SHARE, "wide");
    for (const name of names) await tickFile(page, name);
    await page.getByRole("button", { name: `Calculate the MD5 of ${names.length} files` }).click();
    // While several run, the tab's title counts them all.
    await page.waitForFunction(() => /^\d+ running, \d+ done · MD5 of files$/.test(document.title));

    await page.locator("#status", { hasText: `Finished ${names.length} files: ${names.length} digests.` }).waitFor();
    assert.equal(most, 24);
    const digests = await page.locator("#results-body .digest-cell").allTextContents();
    assert.deepEqual(digests.sort(), names.map((name) => opensslDigest(path.join(folder, name))).sort());
    await closePage(page);
  });
});
