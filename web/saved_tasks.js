// The tasks of this browser, kept in localStorage, so that a reload or another tab finds them again.
// Storage is per origin; a task of another login answers "no such task" and is dropped then.

const KEY = "zuvo-md5-tasks";

// Saves and forgets are gathered and written together: one read and one write of the whole list per
// flush, not per change, which at thousands of tasks made every change cost the size of the list.
const FLUSH_DELAY_MS = 1_000;
const pendingSaves = new Map();
const pendingForgets = new Set();
// Ids this tab has written: one of them missing from storage was forgotten by another tab, and a
// later change of this tab does not bring it back.
const written = new Set();
// Ids whose stop this tab asked for: only the tab that asked takes a stop back (one that failed).
const stopsAsked = new Set();
let flushTimer = null;

function readAll() {
  try {
    const saved = JSON.parse(localStorage.getItem(KEY) ?? "[]");
    return Array.isArray(saved) ? saved.filter((entry) => entry && typeof entry.id === "string") : [];
  } catch {
    return [];
  }
}

function writeAll(entries) {
  try {
    localStorage.setItem(KEY, JSON.stringify(entries));
  } catch {
    // Without storage (private mode, full) the page still works; only a reload forgets.
  }
}

export function flushSavedTasks() {
  clearTimeout(flushTimer);
  flushTimer = null;
  if (pendingSaves.size === 0 && pendingForgets.size === 0) return;
  const stored = new Map(readAll().map((saved) => [saved.id, saved]));
  const entries = [...stored.values()].filter((saved) => !pendingSaves.has(saved.id) && !pendingForgets.has(saved.id));
  for (const [id, entry] of pendingSaves) {
    if (written.has(id) && !stored.has(id)) continue;
    written.add(id);
    // This tab's view of the task may predate another tab's stop, which it must not take back.
    const stoppedElsewhere = stored.get(id)?.stopRequested === true && !stopsAsked.has(id);
    entries.push(stoppedElsewhere && entry.stopRequested !== true ? { ...entry, stopRequested: true } : entry);
  }
  pendingSaves.clear();
  pendingForgets.clear();
  writeAll(entries);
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

// Whether another tab stopped the task: it asked for the stop, or let the task go.
function stoppedElsewhere(id) {
  const entry = savedTasks().find((saved) => saved.id === id);
  return entry === undefined || entry.stopRequested === true;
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
