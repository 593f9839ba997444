// A page of another origin cannot make a logged-in browser start a calculation, by a form it
// submits or by sending the browser to a start URL; the page's own start still works.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { launchChromium } from "./chromium.mjs";
import { startForeignSite } from "./foreign_site.mjs";
import { LOGIN_USER, PASSWORD, SHARE, startServedPage } from "./served_page.mjs";

function taskRecordCount(taskRoot) {
  const folder = path.join(taskRoot, `zuvo-tasks-${LOGIN_USER}`);
  return fs.existsSync(folder) ? fs.readdirSync(folder).filter((name) => name.endsWith(".json")).length : 0;
}

const NEEDS_ROOT = process.getuid() !== 0 && "needs root: every request switches to the user nobody";
const FILE = "target.txt";

describe("requests from another origin", { skip: NEEDS_ROOT }, () => {
  let served;
  let foreign;
  let browser;

  before(async () => {
    served = await startServedPage();
    fs.writeFileSync(path.join(served.share, FILE), "a file someone else wants digested\n", { mode: 0o644 });
    foreign = await startForeignSite(served.url, `/${SHARE}/${FILE}`);
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    await foreign?.stop();
    await served?.stop();
  });

  test("start nothing, while the page's own start works", async (t) => {
    const context = await browser.newContext({ httpCredentials: { username: LOGIN_USER, password: PASSWORD } });
    const page = await context.newPage();
    // The user is logged in: the browser holds the credentials for the server.
    await page.goto(served.url);
    const before = taskRecordCount(served.taskRoot);

    // Another port is another origin of the same site; another host name is another site.
    for (const host of ["127.0.0.1", "localhost"]) {
      for (const attack of foreign.paths) {
        await t.test(`${attack} from ${host}`, async () => {
          await page.goto(`http://${host}:${foreign.port}${attack}`);
          await page.waitForURL(/\/webapi\/entry\.cgi/);
          assert.match(await page.textContent("body"), /"code":909/);
          assert.equal(taskRecordCount(served.taskRoot), before);
        });
      }
    }

    await page.goto(served.url);
    await page.fill("#file-path", `/${SHARE}/${FILE}`);
    await page.getByRole("button", { name: "Start" }).click();
    await page.locator("#digest").waitFor({ state: "visible" });
    assert.equal(taskRecordCount(served.taskRoot), before + 1);
    await context.close();
  });
});
