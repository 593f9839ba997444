// The tasks of this browser, kept in localStorage, so that a reload or another tab finds them again.
// Storage is per origin; a task of another login answers "no such task" and is dropped then.

const KEY = "zuvo-md5-tasks";

// Saves and forgets are gathered and written together: one read and one write of the whole list per
// flush, not per change, which at thousands of tasks made every change cost the size of the list.
const FLUSH_DELAY_MS = 1_000;
const pendingSaves = new Map();
const pendingForgets = new Set();
// The ids forgotten lately, by any tab: a later save of another tab does not bring them back. An
// entry missing from the list otherwise is one that a tab's write of a list read before lost, and
// the next save writes it again.
const FORGOTTEN_KEY = "zuvo-md5-forgotten";
const FORGOTTEN_KEPT = 20_000;
// Ids whose stop this tab asked for: only the tab that asked takes a stop back (one that failed).
const stopsAsked = new Set();
let flushTimer = null;

function readList(key) {
  try {
    const saved = JSON.parse(localStorage.getItem(key) ?? "[]");
    return Array.isArray(saved) ? saved : [];
  } catch {
    return [];
  }
}

const readForgotten = () => readList(FORGOTTEN_KEY).filter((id) => typeof id === "string");

function readAll(forgotten = new Set(readForgotten())) {
  return readList(KEY).filter((entry) => entry && typeof entry.id === "string" && !forgotten.has(entry.id));
}

function writeAll(key, entries) {
  try {
    localStorage.setItem(key, JSON.stringify(entries));
  } catch {
    // Without storage (private mode, full) the page still works; only a reload forgets. An entry
    // that did not fit is written with the next save that fits.
  }
}

export function flushSavedTasks() {
  clearTimeout(flushTimer);
  flushTimer = null;
  if (pendingSaves.size === 0 && pendingForgets.size === 0) return;
  const forgottenList = readForgotten();
  const forgotten = new Set(forgottenList);
  const stored = new Map(readAll(forgotten).map((saved) => [saved.id, saved]));
  const entries = [...stored.values()].filter((saved) => !pendingSaves.has(saved.id) && !pendingForgets.has(saved.id));
  for (const [id, entry] of pendingSaves) {
    if (forgotten.has(id)) continue;
    // This tab's view of the task may predate another tab's stop, which it must not take back.
    const stoppedElsewhere = stored.get(id)?.stopRequested === true && !stopsAsked.has(id);
    entries.push(stoppedElsewhere && entry.stopRequested !== true ? { ...entry, stopRequested: true } : entry);
  }
  // Written before the list, so that a tab the list's change wakes knows them.
  if (pendingForgets.size > 0) {
    const kept = forgottenList.filter((id) => !pendingForgets.has(id)).concat([...pendingForgets]);
    writeAll(FORGOTTEN_KEY, kept.slice(-FORGOTTEN_KEPT));
  }
  pendingSaves.clear();
  pendingForgets.clear();
  writeAll(KEY, entries);
}

function flushSoon() {
  if (flushTimer === null) flushTimer = setTimeout(flushSavedTasks, FLUSH_DELAY_MS);
}

export function savedTasks() {
  flushSavedTasks();
  return readAll();
}

function flushNowOrSoon(now) {
  if (now) flushSavedTasks();
  else flushSoon();
}

// Adds the entry of a task, or replaces the one with its id. now: other tabs learn of it at once
// (a stop), not with the next batch.
function saveTask(entry, { now = false } = {}) {
  if (entry.stopRequested === true) stopsAsked.add(entry.id);
  pendingForgets.delete(entry.id);
  pendingSaves.set(entry.id, entry);
  flushNowOrSoon(now);
}

export function forgetTask(id, { now = false } = {}) {
  pendingSaves.delete(id);
  pendingForgets.add(id);
  flushNowOrSoon(now);
}

// Batches stopped by the panel's Stop, kept beside the saved tasks, so that the tab that started a
// batch also stops the files it has yet to send, and takes the end of the others for their stop.
const STOPPED_BATCHES_KEY = "zuvo-md5-stopped-batches";
const STOPPED_BATCHES_KEPT = 100;

export function stoppedBatches() {
  const batches = readList(STOPPED_BATCHES_KEY);
  return batches.filter((batch) => typeof batch === "string");
}

export function rememberStoppedBatch(batch) {
  const batches = stoppedBatches().filter((kept) => kept !== batch);
  try {
    localStorage.setItem(STOPPED_BATCHES_KEY, JSON.stringify([...batches, batch].slice(-STOPPED_BATCHES_KEPT)));
  } catch {
    // without storage only this tab's tasks of the batch stop
  }
}

// Whether another tab stopped the task: it asked for the stop, let the task go, or stopped its
// batch (a write of this tab that read the list before that tab's stop may have lost its mark).
function stoppedElsewhere(id, batch = null) {
  const entry = savedTasks().find((saved) => saved.id === id);
  return entry === undefined || entry.stopRequested === true || (batch !== null && stoppedBatches().includes(batch));
}

// Where a Task saves its entry, forgets it, and learns what another tab did with it.
export const taskStorage = { save: saveTask, forget: forgetTask, stoppedElsewhere };

// Calls back with every entry whenever another tab changed them; what this tab has not written yet
// is written first, so that it is not taken for a task another tab let go.
export function onSavedTasksChange(callback) {
  window.addEventListener("storage", (event) => {
    if (event.key === KEY || event.key === null) callback(savedTasks());
  });
}

// A reload or a closed tab keeps what was not written yet.
window.addEventListener("pagehide", flushSavedTasks);
