// The tasks of this browser, kept in localStorage, so that a reload or another tab finds them again.
// Storage is per origin; a task of another login answers "no such task" and is dropped then.

const KEY = "zuvo-md5-tasks";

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

export function savedTasks() {
  return readAll();
}

// Adds the entry of a task, or replaces the one with its id.
function saveTask(entry) {
  const entries = readAll().filter((saved) => saved.id !== entry.id);
  entries.push(entry);
  writeAll(entries);
}

export function forgetTask(id) {
  const entries = readAll();
  const kept = entries.filter((saved) => saved.id !== id);
  if (kept.length !== entries.length) writeAll(kept);
}

// Where a Task saves its entry and forgets it.
export const taskStorage = { save: saveTask, forget: forgetTask };

// Calls back with every entry whenever another tab changed them.
export function onSavedTasksChange(callback) {
  window.addEventListener("storage", (event) => {
    if (event.key === KEY || event.key === null) callback(readAll());
  });
}
