// Tasks outlive the tab that started them: a reload or a second tab picks them up, and an outage of the
// server only pauses the page, with Stop still at hand.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import {
  DESKTOP,
  NEEDS_ROOT,
  closeContext,
  closePage,
  feedFifo,
  makeFifo,
  newContext,
  numberedFiles,
  openFolders,
  openPage,
  opensslDigest,
  screenshot,
  sparseFile,
  usePageSession,
  waitUntil,
  waitUntilUnread,
} from "./page_session.mjs";
import { LOGIN_USER, PASSWORD, SHARE } from "./served_page.mjs";

const md5 = (content) => crypto.createHash("md5").update(content).digest("hex");

async function startTyped(page, chosenPath) {
  await page.locator("#path-example", { hasText: `/${SHARE}/file.txt` }).waitFor();
  await page.fill("#file-path", chosenPath);
  await page.press("#file-path", "Enter");
}

const running = (page, chosenPath) => page.locator("#status", { hasText: `Calculating the MD5 of ${chosenPath}…` }).waitFor();

const savedPaths = (page) =>
  page.evaluate(() => JSON.parse(localStorage.getItem("zuvo-md5-tasks") ?? "[]").map((entry) => entry.path));

const tableRows = (page) =>
  page.locator("#results-body tr").evaluateAll((rows) => rows.map((row) => [row.cells[0].textContent, row.cells[2].textContent]));

describe("tasks that outlive a tab", { skip: NEEDS_ROOT }, () => {
  const session = usePageSession();

  test("a reload and a second tab pick up the running and finished tasks; a Stop in one ends it in both", async () => {
    const share = session.served.share;
    fs.writeFileSync(path.join(share, "kept.txt"), "a finished result\n", { mode: 0o644 });
    makeFifo(path.join(share, "slow.fifo"));
    makeFifo(path.join(share, "stopped.fifo"));
    const context = await newContext(session, DESKTOP);
    const first = await openPage(session, DESKTOP, context);
    await startTyped(first, `/${SHARE}/kept.txt`);
    await first.locator("#digest").waitFor({ state: "visible" });
    await startTyped(first, `/${SHARE}/slow.fifo`);
    await running(first, `/${SHARE}/slow.fifo`);

    const second = await openPage(session, DESKTOP, context);
    await running(second, `/${SHARE}/slow.fifo`);
    assert.deepEqual(await tableRows(second), [
      ["slow.fifo", "running…"],
      ["kept.txt", opensslDigest(path.join(share, "kept.txt"))],
    ]);
    await first.reload();
    await running(first, `/${SHARE}/slow.fifo`);
    await screenshot(second, "desktop-second-tab");

    await feedFifo(path.join(share, "slow.fifo"), "what the FIFO gave\n");
    for (const page of [first, second]) {
      await page.locator("#digest", { hasText: md5("what the FIFO gave\n") }).waitFor();
    }

    await startTyped(first, `/${SHARE}/stopped.fifo`);
    await running(second, `/${SHARE}/stopped.fifo`);
    await second.getByRole("button", { name: "Stop", exact: true }).click();
    for (const [name, page] of [["the first tab", first], ["the second tab", second]]) {
      await page.locator("#status", { hasText: /^Stopped\.$/ }).waitFor({ timeout: 30_000 }).catch(async (error) => {
        throw new Error(`${name} reads ${await page.textContent("#status")}: ${JSON.stringify(await tableRows(page))}`, { cause: error });
      });
    }
    await waitUntilUnread(path.join(share, "stopped.fifo"));
    assert.deepEqual((await savedPaths(first)).sort(), [`/${SHARE}/kept.txt`, `/${SHARE}/slow.fifo`]);

    // Once the server has forgotten the finished tasks, a reload shows them one last time and forgets them too.
    await second.close();
    await first.route("**/webapi/entry.cgi?*method=status*", (route) =>
      route.fulfill({ json: { success: false, error: { code: 599 } } }),
    );
    await first.reload();
    await first.locator("#results-body tr", { hasText: "kept.txt" }).waitFor();
    await waitUntil("the browser forgets the finished tasks", async () => (await savedPaths(first)).length === 0);
    assert.equal(await first.textContent("#digest"), md5("what the FIFO gave\n"));
    await closeContext(context);
  });

  // The tab's next write of the saved tasks comes 3 s after its read, as from a busy main thread or
  // a long list; the write is of a task it started, so that it comes now.
  async function lateWrite(page) {
    await page.evaluate(() => {
      const setItem = Storage.prototype.setItem;
      let slow = true;
      Storage.prototype.setItem = function (key, value) {
        if (slow && key === "zuvo-md5-tasks") {
          slow = false;
          const until = Date.now() + 3_000;
          while (Date.now() < until);
        }
        return setItem.call(this, key, value);
      };
    });
    await startTyped(page, `/${SHARE}/late-write.txt`);
    await page.locator("#digest").waitFor({ state: "visible" });
  }

  // Whatever leaves the saved list without a task of this tab, the tab goes on following it: only
  // the server tells whether it ended. Each case sets the loss up around the first tab's start.
  const LOSSES = [
    {
      loss: "another tab writes back a list it read before this tab saved its task",
      before: (first, second) => lateWrite(second),
      async after(first) {
        await first.waitForTimeout(4_000);
      },
    },
    {
      loss: "the storage is full, and another tab clears its finished rows",
      async before(first, second) {
        await startTyped(second, `/${SHARE}/late-write.txt`);
        await second.locator("#digest").waitFor({ state: "visible" });
        // Only a few characters more fit in the origin's storage.
        await first.evaluate(() => {
          let filler = "";
          for (let chunk = 1 << 22; chunk >= 1; chunk >>= 1) {
            try {
              localStorage.setItem("filler", filler + "x".repeat(chunk));
              filler += "x".repeat(chunk);
            } catch {
              // the chunk did not fit; a smaller one may
            }
          }
          localStorage.setItem("filler", filler.slice(50));
        });
      },
      async after(first, second) {
        await first.waitForTimeout(1_500);
        await second.getByRole("button", { name: "Clear finished" }).click();
        await first.waitForTimeout(1_500);
      },
    },
    {
      loss: "another tab clears it as finished before this tab has heard it finish",
      feeds: true,
      async before() {},
      async after(first, second, fifo, content) {
        await running(second, fifo.path);
        const refuse = (route) => route.abort("connectionrefused");
        await first.route("**/webapi/entry.cgi?*method=status*", refuse);
        await first.locator("#status", { hasText: /^Reconnecting/ }).waitFor();
        await feedFifo(fifo.file, content);
        await second.locator("#digest", { hasText: md5(content) }).waitFor();
        await second.getByRole("button", { name: "Clear finished" }).click();
        await first.waitForTimeout(1_000);
        await first.unroute("**/webapi/entry.cgi?*method=status*", refuse);
      },
    },
  ];
  for (const [index, { loss, before, after, feeds = false }] of LOSSES.entries()) {
    test(`a tab follows its task to the digest when ${loss}`, async () => {
      const share = session.served.share;
      fs.writeFileSync(path.join(share, "late-write.txt"), "the other tab's file\n", { mode: 0o644 });
      const fifo = { file: path.join(share, `lost-${index}.fifo`), path: `/${SHARE}/lost-${index}.fifo` };
      makeFifo(fifo.file);
      const content = `what lost-${index}.fifo gave\n`;
      const context = await newContext(session, DESKTOP);
      const first = await openPage(session, DESKTOP, context);
      const second = await openPage(session, DESKTOP, context);
      await before(first, second);
      await startTyped(first, fifo.path);
      await running(first, fifo.path);
      await after(first, second, fifo, content);
      assert.notEqual(await first.textContent("#status"), "Stopped.", "nobody stopped it: its worker still reads the FIFO");
      if (!feeds) await feedFifo(fifo.file, content);
      await first.locator("#digest", { hasText: md5(content) }).waitFor({ timeout: 15_000 });
      await closeContext(context);
    });
  }

  test("a task that another tab's late write left out of the saved tasks is found again after a reload", async () => {
    const share = session.served.share;
    fs.writeFileSync(path.join(share, "late-write.txt"), "the other tab's file\n", { mode: 0o644 });
    makeFifo(path.join(share, "overwritten.fifo"));
    const context = await newContext(session, DESKTOP);
    const first = await openPage(session, DESKTOP, context);
    const second = await openPage(session, DESKTOP, context);
    await lateWrite(second);
    await startTyped(first, `/${SHARE}/overwritten.fifo`);
    await running(first, `/${SHARE}/overwritten.fifo`);
    await first.waitForTimeout(4_000);
    await feedFifo(path.join(share, "overwritten.fifo"), "overwritten\n");
    await first.locator("#digest", { hasText: md5("overwritten\n") }).waitFor({ timeout: 15_000 });
    await first.waitForTimeout(1_500);
    assert.deepEqual((await savedPaths(first)).sort(), [`/${SHARE}/late-write.txt`, `/${SHARE}/overwritten.fifo`]);
    await closeContext(context);
  });

  test("an outage shows reconnecting, keeps Stop at hand, and the digest arrives once the server is back", async () => {
    const share = session.served.share;
    const fifo = path.join(share, "outage.fifo");
    makeFifo(fifo);
    const page = await openPage(session, DESKTOP);
    await startTyped(page, `/${SHARE}/outage.fifo`);
    await running(page, `/${SHARE}/outage.fifo`);

    const refuse = (route) => route.abort("connectionrefused");
    await page.route("**/webapi/entry.cgi**", refuse);
    await page.locator("#status", { hasText: /^Reconnecting… the server did not answer\.$/ }).waitFor();
    assert.match(await page.textContent("#progress-text"), /next try in \d+ s$/);
    assert.match(await page.title(), /^Reconnecting…/);
    assert.ok(await page.getByRole("button", { name: "Stop", exact: true }).isEnabled());
    await screenshot(page, "desktop-reconnecting");
    await page.unroute("**/webapi/entry.cgi**", refuse);
    await running(page, `/${SHARE}/outage.fifo`);
    await feedFifo(fifo, "after the outage\n");
    await page.locator("#digest", { hasText: md5("after the outage\n") }).waitFor();

    // A Stop pressed while the server is away is sent when it is back.
    const stopped = path.join(share, "outage-stopped.fifo");
    makeFifo(stopped);
    await startTyped(page, `/${SHARE}/outage-stopped.fifo`);
    await running(page, `/${SHARE}/outage-stopped.fifo`);
    await page.route("**/webapi/entry.cgi**", refuse);
    await page.locator("#status", { hasText: /^Reconnecting…/ }).waitFor();
    await page.keyboard.press("Escape");
    await page.locator("#status", { hasText: /^Reconnecting…/ }).waitFor();
    await page.unroute("**/webapi/entry.cgi**", refuse);
    await page.locator("#status", { hasText: /^Stopped\.$/ }).waitFor();
    await waitUntilUnread(stopped);

    // A file read at a measured speed: stopped while the server is away, it promises no time left.
    sparseFile(path.join(share, "outage-big.bin"), 8 * 1024 ** 3);
    await startTyped(page, `/${SHARE}/outage-big.bin`);
    await page.locator("#progress-text", { hasText: / left$/ }).waitFor();
    await page.route("**/webapi/entry.cgi**", refuse);
    await page.keyboard.press("Escape");
    await page.locator("#status", { hasText: /^Reconnecting…/ }).waitFor();
    assert.doesNotMatch(await page.textContent("#progress-text"), /left/);
    await page.unroute("**/webapi/entry.cgi**", refuse);
    await page.locator("#status", { hasText: /^Stopped\.$/ }).waitFor();
    await closePage(page);
  });

  test("a moment without the server fails only what was sent, not every file still in the page's line", async () => {
    numberedFiles(path.join(session.served.share, "outage"), 40, "o", 2);
    const page = await openPage(session, DESKTOP);
    await openFolders(page, SHARE, "outage");
    await page.getByRole("button", { name: "Select all files here" }).click();
    await page.locator("#compute-selected", { hasText: "Calculate the MD5 of 40 files" }).waitFor();
    // The web server is away for a second: the first start that gets no answer.
    const refuse = (route) => route.abort("connectionrefused");
    await page.context().route("**/webapi/entry.cgi**", refuse);
    await page.getByRole("button", { name: "Calculate the MD5 of 40 files" }).click();
    await page.waitForTimeout(1_000);
    await page.context().unroute("**/webapi/entry.cgi**", refuse);
    await page.locator("#status", { hasText: /^Finished 40 files/ }).waitFor();
    const status = await page.textContent("#status");
    await closePage(page);
    // The files of the page's line were never sent while the server was away; at most those 24 sent
    // at once may fail (none would, retried like a status), the rest are calculated once it is back.
    const failed = Number(/(\d+) failed/.exec(status)?.[1] ?? 0);
    assert.ok(failed <= 24, `after a 1 s outage the page reads: ${status}`);
  });
});

describe("a batch of long files followed in two tabs", { skip: NEEDS_ROOT }, () => {
  const session = usePageSession();

  // A folder of that many files of 48 GiB (sparse), all selected and calculated in a first tab.
  async function startLongBatch(name, count) {
    const folder = path.join(session.served.share, name);
    fs.mkdirSync(folder, { mode: 0o755 });
    for (let index = 0; index < count; index += 1) sparseFile(path.join(folder, `long-${index}.bin`), 48 * 1024 ** 3);
    const context = await newContext(session, DESKTOP);
    const first = await openPage(session, DESKTOP, context);
    await openFolders(first, SHARE, name);
    await first.getByRole("button", { name: "Select all files here" }).click();
    await first.getByRole("button", { name: `Calculate the MD5 of ${count} files` }).click();
    return { context, first };
  }

  // The tasks' statuses are held by the server for 20 s; the browser's few connections to one
  // host must still carry a second tab's page and a folder of the first.
  test("leaves room for the page's own requests and a second tab", async () => {
    const { context, first } = await startLongBatch("long", 26);
    await first.locator("#results-body tr", { hasText: "running" }).first().waitFor();
    await first.waitForTimeout(2_000);

    // A file of the page, fetched by the page and, beside it, by a client of its own connection.
    const pageFetchMs = () =>
      first.evaluate(async () => {
        const at = performance.now();
        await fetch(`md5.css?${Math.random()}`, { cache: "no-store" });
        return performance.now() - at;
      });
    const ownFetchMs = async () => {
      const at = Date.now();
      const login = Buffer.from(`${LOGIN_USER}:${PASSWORD}`).toString("base64");
      await (await fetch(`${session.served.url}md5.css`, { headers: { Authorization: `Basic ${login}` } })).text();
      return Date.now() - at;
    };
    const [pageMs, ownMs] = await Promise.all([pageFetchMs(), ownFetchMs()]);
    // A second tab, which follows the same tasks, loads.
    const second = await context.newPage();
    const loaded = await second.goto(session.served.url, { timeout: 20_000 }).then(
      () => second.getByRole("button", { name: `Folder ${SHARE}`, exact: true }).waitFor({ timeout: 20_000 }),
    ).then(() => true, () => false);
    const [pageMsThen, ownMsThen] = await Promise.all([pageFetchMs(), ownFetchMs()]);
    await first.getByRole("button", { name: "Stop", exact: true }).click();
    await first.locator("#status", { hasText: /^Finished 26 files/ }).waitFor();
    await closeContext(context);
    const times = `the page fetched a file in ${Math.round(pageMs)} ms (another client ${ownMs} ms), with a second tab in ${Math.round(pageMsThen)} ms (${ownMsThen} ms)`;
    assert.ok(pageMs < ownMs + 2_000 && pageMsThen < ownMsThen + 2_000, times);
    assert.ok(loaded, `the second tab did not load within 20 s; ${times}`);
  });

  test("a Stop in a second tab ends the whole batch, also the files the first tab has yet to send", async () => {
    const { context, first } = await startLongBatch("stopped-batch", 30);
    // 24 are sent at once; the second tab finds those.
    const second = await openPage(session, DESKTOP, context);
    await second.locator("#status", { hasText: "Calculating the MD5 of 24 files…" }).waitFor();
    await second.getByRole("button", { name: "Stop", exact: true }).click();
    for (const page of [first, second]) {
      await page.locator("#status", { hasText: /^(Finished|Calculating)/ }).waitFor({ timeout: 20_000 }).catch(() => {});
    }
    await first.waitForTimeout(1_000);
    const outcome = await Promise.all([first, second].map((page) => page.textContent("#status")));
    // Whatever still runs is stopped before the test ends.
    await first.getByRole("button", { name: "Stop", exact: true }).click({ timeout: 1_000 }).catch(() => {});
    await first.locator("#status", { hasText: /^Finished/ }).waitFor();
    await closeContext(context);
    for (const status of outcome) assert.match(status, /^Finished \d+ files: 0 digests, \d+ stopped\.$/, `the tabs read: ${outcome.join(" | ")}`);
  });
});
