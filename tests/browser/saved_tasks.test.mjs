// Two tabs of one browser sharing the saved tasks: each tab is its own instance of the module over
// one storage, as two pages of one origin are.
import assert from "node:assert/strict";
import { test } from "node:test";

const store = new Map();
globalThis.localStorage = {
  getItem: (key) => (store.has(key) ? store.get(key) : null),
  setItem: (key, value) => store.set(key, String(value)),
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
