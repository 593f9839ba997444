// The path a newcomer takes: clone, `bash scripts/serve` from the clone, open the page, browse to a
// folder, check the checksum list that lies there, save the report, then save a .md5 of the files.
// The clone holds what is committed; the build is the test's own, as building anew takes minutes.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, describe, test } from "node:test";

import { DESKTOP, NEEDS_ROOT, closePage, openFolders, openPage, usePageSession } from "./page_session.mjs";
import { SHARE, repoRoot } from "./served_page.mjs";

describe("a newcomer", { skip: NEEDS_ROOT }, () => {
  const clone = fs.mkdtempSync(path.join(os.tmpdir(), "zuvo-clone-"));
  execFileSync("git", ["clone", "--quiet", repoRoot(), clone]);
  // The login user reads the page from the clone.
  fs.chmodSync(clone, 0o755);
  const session = usePageSession({ repo: clone });
  after(() => fs.rmSync(clone, { recursive: true, force: true }));

  // Needs Browse's read, which brings the list from the share.
  test("browses, checks a list from the share, saves the report and a .md5 of its own", async () => {
    const folder = path.join(session.served.share, "holiday");
    fs.mkdirSync(folder, { mode: 0o755 });
    const names = ["beach.jpg", "hills.jpg", "notes on the trip.txt"];
    for (const name of names) fs.writeFileSync(path.join(folder, name), `${name}\n`.repeat(100), { mode: 0o644 });
    const list = execFileSync("md5sum", names, { cwd: folder, encoding: "utf8" });
    fs.writeFileSync(path.join(folder, "holiday.md5"), list, { mode: 0o644 });

    const page = await openPage(session, DESKTOP);
    await openFolders(page, SHARE, "holiday");
    await page.locator("#entries .entry-name", { hasText: "holiday.md5" }).click();
    await page.locator("#check-list", { hasText: `holiday.md5 lists 3 files, looked up in /${SHARE}/holiday.` }).waitFor();
    await page.getByRole("button", { name: "Check", exact: true }).click();
    await page.locator("#check-summary.check-good", { hasText: "Checked holiday.md5: 3 OK" }).waitFor();
    const [report] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Save the report" }).click()]);
    const md5sum = execFileSync("md5sum", ["-c", "holiday.md5"], { cwd: folder, encoding: "utf8" });
    assert.equal(fs.readFileSync(await report.path(), "utf8"), md5sum);

    for (const name of names) {
      await page.locator("#entries .entry-pick").and(page.locator(`[aria-label^="${name}, "]`)).check();
    }
    await page.getByRole("button", { name: "Calculate the MD5 of 3 files" }).click();
    await page.locator("#status", { hasText: "Finished 3 files: 3 digests." }).waitFor();
    const [saved] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Save as .md5" }).click()]);
    assert.equal(fs.readFileSync(await saved.path(), "utf8").split("\n").sort().join("\n"), list.split("\n").sort().join("\n"));
    await closePage(page);
  });
});
