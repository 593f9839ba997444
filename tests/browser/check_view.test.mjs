// The check of a checksum list (check_view.js) on a fake page and a fake server: what it counts and says.
import assert from "node:assert/strict";
import { test } from "node:test";

// The few DOM calls the check makes.
function fakeElement() {
  const node = {
    hidden: false,
    disabled: false,
    textContent: "",
    className: "",
    children: [],
    files: [],
    classList: { add: (name) => (node.className += ` ${name}`) },
    addEventListener() {},
    focus() {},
    scrollIntoView() {},
    append: (...nodes) => node.children.push(...nodes),
    replaceChildren: (...nodes) => (node.children = nodes),
  };
  return node;
}
globalThis.document = {
  baseURI: "http://nas.invalid/",
  createElement: fakeElement,
  createTextNode: (text) => ({ text }),
  addEventListener() {},
};

const { CheckView } = await import("../../web/check_view.js");

const DIGEST = "0123456789abcdef0123456789abcdef";
const json = (body) => ({ status: 200, headers: { get: () => null }, json: async () => body });

// A server whose every start is task 1, and whose status answers `status`.
function serve(status) {
  globalThis.fetch = async (url, init) => {
    const form = new URLSearchParams(init.body ?? new URL(url).search);
    if (form.get("method") === "start") return json({ success: true, data: { taskid: "1" } });
    if (form.get("method") === "status") return json(status);
    return json({ success: true, data: {} });
  };
}

function newCheck() {
  const view = Object.fromEntries(
    ["section", "listInfo", "start", "stop", "save", "choose", "summary", "warnings", "table", "body", "saveStatus"].map(
      (name) => [name, fakeElement()],
    ),
  );
  const check = new CheckView(view, { folderShown: () => "/pub" });
  check.load({ name: "sums.md5", folder: "/pub", content: `${DIGEST}  a.txt\n` });
  return { check, view };
}

test("a check ends whatever the server answers of a listed file's task", async (t) => {
  const cases = [
    { what: "its digest", status: { success: true, data: { finished: true, md5: DIGEST } }, summary: "1 OK" },
    { what: "the file missing", status: { success: false, error: { code: 418 } }, summary: "0 OK, 1 missing" },
    // The task was removed on the server (its worker died, or it was cleaned up): no such task.
    { what: "no such task", status: { success: false, error: { code: 599 } }, summary: "0 OK, 1 unreadable" },
  ];
  for (const { what, status, summary } of cases) {
    await t.test(what, async () => {
      const unhandled = [];
      const note = (error) => unhandled.push(error);
      process.on("unhandledRejection", note);
      serve(status);
      const { check, view } = newCheck();
      check.check();
      await new Promise((resolve) => setTimeout(resolve, 600));
      process.off("unhandledRejection", note);
      check.render();
      assert.deepEqual(unhandled.map(String), []);
      assert.equal(view.summary.textContent, `Checked sums.md5: ${summary}`);
      check.stop();
    });
  }
});
