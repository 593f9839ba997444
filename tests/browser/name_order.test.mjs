// Shares and names sort for people, and by their bytes where people see no difference.
import assert from "node:assert/strict";
import { test } from "node:test";

import { byName, entryOrder } from "../../web/name_order.js";

test("names sort by language and number, ties by their bytes", () => {
  const cases = [
    { what: "numbers by value", names: ["file10.txt", "file9.txt", "file1.txt"], sorted: ["file1.txt", "file9.txt", "file10.txt"] },
    { what: "case does not split the alphabet", names: ["b.txt", "B2.txt", "a.txt", "C.txt"], sorted: ["a.txt", "b.txt", "B2.txt", "C.txt"] },
    // é composed (C3 A9) and decomposed (65 CC 81) look the same: the bytes decide, the same on every load.
    { what: "equal forms by bytes", names: ["\u00e9t\u00e9", "e\u0301te\u0301"], sorted: ["e\u0301te\u0301", "\u00e9t\u00e9"] },
  ];
  for (const { what, names, sorted } of cases) {
    assert.deepEqual(names.toSorted(byName), sorted, what);
    assert.deepEqual(names.toReversed().toSorted(byName), sorted, `${what}, from the other end`);
  }
});

test("a folder's entries: folders first, then by name", () => {
  const entries = [
    { name: "z10", type: "file" },
    { name: "z9", type: "folder" },
    { name: "a", type: "other" },
    { name: "z2", type: "file" },
  ];
  assert.deepEqual(
    entries.toSorted(entryOrder).map((entry) => entry.name),
    ["z9", "a", "z2", "z10"],
  );
  // Two names that are not UTF-8 read alike as text (U+FFFD for each such byte): their bytes decide.
  const alike = [
    { name: "caf\ufffd", path: "/s/caf\ufffd", path_bytes: btoa("/s/caf\xff"), type: "file" },
    { name: "caf\ufffd", path: "/s/caf\ufffd", path_bytes: btoa("/s/caf\xe9"), type: "file" },
  ];
  for (const order of [alike, alike.toReversed()]) {
    assert.deepEqual(
      order.toSorted(entryOrder).map((entry) => atob(entry.path_bytes)),
      ["/s/caf\xe9", "/s/caf\xff"],
    );
  }
});
