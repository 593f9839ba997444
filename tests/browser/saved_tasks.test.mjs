// Two tabs of one browser sharing the saved tasks: each tab is its own instance of the module over
// one storage, as two pages of one origin are.
import assert from "node:assert/strict";
import { test } from "node:test";

const store = new Map();
// full: every write fails as a full storage's does; beforeWrite: what another tab writes between a
// tab's read and its write.
let full = false;
let beforeWrite = null;
globalThis.localStorage = {
  getItem: (key) => (store.has(key) ? store.get(key) : null),
  setItem: (key, value) => {
    if (full) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    const meanwhile = beforeWrite;
    beforeWrite = null;
    meanwhile?.();
    store.set(key, String(value));
  },
};
globalThis.window = { addEventListener: () => {} };

const openTab = (name) => import(`../../web/saved_tasks.js?tab=${name}`);
const entry = (fields = {}) => ({ id: "7", path: "/files/a.fifo", startedAt: 1, ...fields });

test("a tab's later save of a task keeps the stop another tab asked for", async () => {
  const [first, second] = await Promise.all([openTab("first"), openTab("second")]);
  first.taskStorage.save(entry(), { now: true });
  // The first tab learns the task runs; its save waits for the next batch.
  first.taskStorage.save(entry({ runningAt: 2 }));
  second.taskStorage.save(entry({ stopRequested: true }), { now: true });

  first.flushSavedTasks();
  assert.deepEqual(second.savedTasks(), [entry({ runningAt: 2, stopRequested: true })]);
  // So its own poll that meets the removed task knows why it is gone.
  assert.equal(first.taskStorage.stoppedElsewhere("7"), true);

  // A stop that failed is taken back by the tab that asked for it.
  second.taskStorage.save(entry({ problem: "It could not be stopped" }), { now: true });
  assert.deepEqual(first.savedTasks(), [entry({ problem: "It could not be stopped" })]);
});

test("a task whose save did not fit the storage is saved once there is room", async () => {
  store.clear();
  const tab = await openTab("full");
  full = true;
  tab.taskStorage.save(entry({ id: "8" }), { now: true });
  full = false;
  tab.taskStorage.save(entry({ id: "8", md5: "0123456789abcdef0123456789abcdef" }), { now: true });
  assert.deepEqual(tab.savedTasks(), [entry({ id: "8", md5: "0123456789abcdef0123456789abcdef" })]);
});

test("a task lost to another tab's write of a list read before is written again with its next save", async () => {
  store.clear();
  const [first, second] = await Promise.all([openTab("lost-first"), openTab("lost-second")]);
  beforeWrite = () => first.taskStorage.save(entry({ id: "9" }), { now: true });
  second.taskStorage.save(entry({ id: "10" }), { now: true });
  assert.deepEqual(first.savedTasks(), [entry({ id: "10" })], "the second tab's write lost the first's task");
  first.taskStorage.save(entry({ id: "9", md5: "0123456789abcdef0123456789abcdef" }), { now: true });
  assert.deepEqual(second.savedTasks(), [entry({ id: "10" }), entry({ id: "9", md5: "0123456789abcdef0123456789abcdef" })]);
  // A task one tab forgot stays forgotten, whatever another tab saves of it later.
  second.taskStorage.forget("9", { now: true });
  first.taskStorage.save(entry({ id: "9", md5: "0123456789abcdef0123456789abcdef", runningAt: 5 }), { now: true });
  assert.deepEqual(first.savedTasks(), [entry({ id: "10" })]);
});
