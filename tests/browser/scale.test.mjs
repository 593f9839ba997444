// The page at thousands of tasks: a table that draws only what is in view, and a main thread that
// stays free. The main thread's busy share is printed as a figure (docs/benchmarks.md), not asserted.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { launchBareChromium } from "./bare_chromium.mjs";
import { DESKTOP, NEEDS_ROOT, closePage, openFolders, openPage, opensslDigest, usePageSession, waitUntil } from "./page_session.mjs";
import { LOGIN_USER, PASSWORD, SHARE } from "./served_page.mjs";

const ROWS = 10_000;
// The page with its table's frame of rows drawn, whatever the number of tasks.
const NODE_LIMIT = 3_000;
// 3,000 files take seconds; minutes only on a machine loaded many times over.
const BATCH_LIMIT_MS = 240_000;

// Chromium's own count of the main thread's task time (TaskDuration, in seconds), through CDP.
async function mainThreadMeter(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const read = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    return metrics.find((metric) => metric.name === "TaskDuration").value * 1000;
  };
  const busyAtStart = await read();
  const startedAt = Date.now();
  return async () => {
    const busyMs = (await read()) - busyAtStart;
    return { busyMs, wallMs: Date.now() - startedAt, share: busyMs / (Date.now() - startedAt) };
  };
}

const domNodes = (page) => page.evaluate(() => document.getElementsByTagName("*").length);

function writeFiles(folder, count) {
  fs.mkdirSync(folder, { recursive: true, mode: 0o755 });
  return Array.from({ length: count }, (_, index) => {
    const name = `f${String(index).padStart(5, "0")}.txt`;
    fs.writeFileSync(path.join(folder, name), `${name}\n`, { mode: 0o644 });
    return name;
  });
}

// What a script takes for the same files over HTTP, with the page's number of tasks at once: each
// of them starts a file and asks its status, held where the server holds it, until it finished.
async function scriptedRun(url, paths, atOnce) {
  const authorization = `Basic ${Buffer.from(`${LOGIN_USER}:${PASSWORD}`).toString("base64")}`;
  const call = async (params, post) => {
    const form = new URLSearchParams({ api: "ZUVO.Tarnel.MD5", version: "2", ...params });
    const entry = `${url}webapi/entry.cgi`;
    // Node's "fetch failed" names its cause (a reset, a closed socket) only in `cause`.
    const response = await (post
      ? fetch(entry, { method: "POST", body: form, headers: { authorization } })
      : fetch(`${entry}?${form}`, { headers: { authorization } })
    ).catch((error) => {
      throw new Error(`${params.method}: ${error.message}: ${error.cause?.code ?? error.cause}`, { cause: error });
    });
    const envelope = await response.json();
    assert.ok(envelope.success, JSON.stringify(envelope));
    return envelope.data;
  };
  const waiting = [...paths];
  const startedAt = Date.now();
  const digests = [];
  await Promise.all(
    Array.from({ length: atOnce }, async () => {
      for (let file = waiting.shift(); file !== undefined; file = waiting.shift()) {
        const { taskid } = await call({ method: "start", file_path: JSON.stringify([file]) }, true);
        for (;;) {
          const status = await call({ method: "status", taskid: String(taskid), wait: "20000" }, false);
          if (status.finished) {
            digests.push(status.md5);
            break;
          }
        }
      }
    }),
  );
  assert.equal(digests.length, paths.length);
  return Date.now() - startedAt;
}

// Inside the page: opens the folder, selects all its files and calculates them. Gives the time
// from the press to the batch's end, in ms, and the status it ended with.
async function selectAllAndCalculate(share, folder, count, limitMs) {
  const deadline = performance.now() + limitMs;
  const until = (what, check) =>
    new Promise((resolve, reject) => {
      const look = () => {
        if (check()) resolve();
        else if (performance.now() > deadline) reject(new Error(`${what} within ${limitMs} ms`));
        else setTimeout(look, 20);
      };
      look();
    });
  const folderButton = (name) => document.querySelector(`[aria-label="Folder ${name}"]`);
  for (const name of [share, folder]) {
    await until(`the folder ${name} listed`, () => folderButton(name));
    folderButton(name).click();
  }
  await until(`${folder} opened`, () => document.querySelector("#crumbs .crumb-here")?.textContent.includes(folder));
  document.getElementById("select-all").click();
  const calculate = document.getElementById("compute-selected");
  const label = `Calculate the MD5 of ${count} files`;
  await until("every file selected", () => !calculate.disabled && calculate.textContent === label);
  const pressedAt = performance.now();
  calculate.click();
  const status = document.getElementById("status");
  await until("the batch finished", () => status.textContent.startsWith(`Finished ${count} files`));
  return { ms: performance.now() - pressedAt, status: status.textContent };
}

// The same files through the page in a Chromium that no test tool watches, as a user's would run it.
async function bareRun(url, folder, count) {
  const chromium = await launchBareChromium();
  try {
    await chromium.logIn(new URL("favicon.svg", url).href, LOGIN_USER, PASSWORD);
    await chromium.navigate(url);
    const call = `(${selectAllAndCalculate})(${JSON.stringify(SHARE)}, "${folder}", ${count}, ${BATCH_LIMIT_MS})`;
    const { ms, status } = await chromium.evaluate(call);
    assert.equal(status, `Finished ${count} files: ${count} digests.`);
    return ms;
  } finally {
    await chromium.close();
  }
}

const drawnPaths = (page) =>
  page.locator("#results-body tr:not(.spacer)").evaluateAll((rows) => rows.map((row) => row.cells[0].textContent));

describe("the page at thousands of tasks", { skip: NEEDS_ROOT }, () => {
  const session = usePageSession();

  test("10,000 results: the rows in view are drawn, the rest summed up, and scrolling finds each", async (t) => {
    const page = await openPage(session, DESKTOP);
    // Finished tasks of an earlier visit, which the server has long forgotten: each is asked once (599).
    await page.evaluate(
      ({ rows, share }) => {
        const at = Date.now() - 60_000;
        const digest = "d41d8cd98f00b204e9800998ecf8427e";
        const entries = Array.from({ length: rows }, (_, index) => ({
          id: `gone-${index}`,
          path: `/${share}/many/f${String(index).padStart(5, "0")}.txt`,
          size: index,
          batch: "earlier",
          startedAt: at - index,
          finishedAt: at,
          md5: digest,
        }));
        localStorage.setItem("zuvo-md5-tasks", JSON.stringify(entries));
      },
      { rows: ROWS, share: SHARE },
    );
    await page.reload();
    const meter = await mainThreadMeter(page);
    await page.locator("#results-summary", { hasText: "10,000 OK" }).waitFor();
    await waitUntil(
      "every forgotten task asked once",
      () => page.evaluate(() => localStorage.getItem("zuvo-md5-tasks") === "[]"),
      120_000,
    );
    const { busyMs, wallMs, share } = await meter();
    t.diagnostic(`10,000 rows followed: main thread busy ${busyMs.toFixed(0)} ms of ${wallMs} ms (${share.toFixed(3)})`);
    assert.ok((await domNodes(page)) < NODE_LIMIT, "the page's elements stay few");

    const shown = await drawnPaths(page);
    assert.ok(shown.length < 100, `${shown.length} rows drawn`);
    assert.equal(shown[0], "f00000.txt");
    // Scrolled to the end, the oldest rows are drawn, in order, and the spacers keep the scroll's length.
    await page.locator("#results-frame").evaluate((frame) => {
      frame.scrollTop = frame.scrollHeight;
    });
    await waitUntil("the last rows drawn", async () => (await drawnPaths(page)).at(-1) === "f09999.txt");
    const last = await drawnPaths(page);
    assert.deepEqual(last, last.toSorted());
    const middle = await page.locator("#results-frame").evaluate((frame) => {
      frame.scrollTop = frame.scrollHeight / 2;
      return frame.scrollTop;
    });
    assert.ok(middle > 0);
    await waitUntil("the middle rows drawn", async () => (await drawnPaths(page)).includes("f05000.txt"));
    assert.ok((await domNodes(page)) < NODE_LIMIT);
    await closePage(page);
  });

  test("3,000 files of a folder, selected all at once, all get their digest", async (t) => {
    const folder = path.join(session.served.share, "three");
    const names = writeFiles(folder, 3_000);
    // The script first: statuses held by a page just closed would still count against the user's
    // share of the front for as long as they wait.
    const scriptMs = await scriptedRun(
      session.served.url,
      names.map((name) => `/${SHARE}/three/${name}`),
      24,
    );
    // Then the page as a user's browser runs it, for the figure; Playwright's run below checks it.
    // The three runs' 9,000 tasks stay below the store's cap of finished tasks (ZUVO_TASK_CAP,
    // 10,000), past which every start sweeps the whole store and takes 30 times as long.
    const bareMs = await bareRun(session.served.url, "three", names.length);
    const page = await openPage(session, DESKTOP);
    await openFolders(page, SHARE, "three");
    await page.getByRole("button", { name: "Select all files here" }).click();
    await page.locator("#selection-summary", { hasText: "Selected: 3,000 files, 32 KiB" }).waitFor();
    const meter = await mainThreadMeter(page);
    await page.getByRole("button", { name: "Calculate the MD5 of 3000 files" }).click();
    await page.locator("#status", { hasText: "Finished 3000 files: 3000 digests." }).waitFor({ timeout: BATCH_LIMIT_MS });
    const { busyMs, wallMs, share } = await meter();
    assert.equal(await page.textContent("#results-summary"), "3,000 OK");
    const [first] = await drawnPaths(page);
    const digest = await page.locator("#results-body tr:not(.spacer)").first().locator(".digest-cell").textContent();
    assert.equal(digest, opensslDigest(path.join(folder, first)));
    await closePage(page);
    t.diagnostic(
      `3,000 files: the page ${bareMs.toFixed(0)} ms (${wallMs} ms driven by Playwright, main thread busy ` +
        `${share.toFixed(3)}), a script ${scriptMs} ms, ratio ${(bareMs / scriptMs).toFixed(2)}`,
    );
    assert.ok(busyMs > 0);
  });

  test("a ticked folder brings every file under it once, past a loop and a locked folder; over 10,000 asks first", async () => {
    const tree = path.join(session.served.share, "tree");
    const files = { "a.txt": "first\n", "sub/b.txt": "second\n", "sub/deeper/c.txt": "third\n", "locked/x.txt": "x\n" };
    for (const [name, content] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(tree, name)), { recursive: true, mode: 0o755 });
      fs.writeFileSync(path.join(tree, name), content, { mode: 0o644 });
    }
    fs.symlinkSync("..", path.join(tree, "sub", "back"));
    fs.chmodSync(path.join(tree, "locked"), 0o000);
    writeFiles(path.join(session.served.share, "huge"), 10_001);

    const page = await openPage(session, DESKTOP);
    await openFolders(page, SHARE);
    await page.getByRole("button", { name: "Folder tree", exact: true }).press(" ");
    await page.locator("#selection-summary", { hasText: "Selected: 3 files, 19 bytes; 1 folder could not be read" }).waitFor();
    await page.getByRole("checkbox", { name: "Every file under huge" }).check();
    await page.locator("#selection-summary", { hasText: "Selected: 10,004 files" }).waitFor();
    let question = null;
    page.once("dialog", (dialog) => {
      question = dialog.message();
      dialog.dismiss();
    });
    await page.getByRole("button", { name: "Calculate the MD5 of 10004 files" }).click();
    assert.match(question, /^Calculate the MD5 of 10,004 files\?/);
    assert.ok(await page.locator("#results").isHidden(), "nothing started after No");

    await page.getByRole("checkbox", { name: "Every file under huge" }).uncheck();
    await page.getByRole("button", { name: "Calculate the MD5 of 3 files" }).click();
    await page.locator("#status", { hasText: "Finished 3 files: 3 digests." }).waitFor();
    const rows = await page.locator("#results-body tr").evaluateAll((trs) =>
      trs.map((tr) => [tr.cells[0].textContent, tr.cells[2].textContent]),
    );
    const digest = (name) => opensslDigest(path.join(tree, name));
    assert.deepEqual(
      rows.toSorted(),
      ["a.txt", "sub/b.txt", "sub/deeper/c.txt"].map((name) => [name, digest(name)]),
    );
    // The locked folder itself, opened, says so as an error.
    await openFolders(page, "tree");
    await page.getByRole("button", { name: "Folder locked", exact: true }).click();
    await page.locator("#browse-status.browse-error", { hasText: "could not be opened: Access denied (code 1007)." }).waitFor();
    fs.chmodSync(path.join(tree, "locked"), 0o755);
    await closePage(page);
  });
});
