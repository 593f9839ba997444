// The page of ZUVO.Tarnel.MD5: choose files, follow their calculations, verify a digest, save the results.
// Everything taken from the user or the server goes into the page through textContent.
import { browseApi, md5Api } from "./api.js";
import { FileBrowser } from "./browser.js";
import { CheckView } from "./check_view.js";
import { isChecksumList } from "./checksum_list.js";
import { findEntry } from "./folder_walk.js";
import { copyText } from "./copy_digest.js";
import { fillName, pathBytes, showPath, showText, titleText } from "./display_name.js";
import { formatBytes, formatDuration } from "./format.js";
import { describeItem, describeItemCode } from "./messages.js";
import { showProgress } from "./progress_view.js";
import { newestFirst, renderResults, saveLeftOut, saveMd5, watchResultsFrame } from "./results_table.js";
import { forgetTask, onSavedTasksChange, rememberStoppedBatch, savedTasks, stoppedBatches, taskStorage } from "./saved_tasks.js";
import { HTTP1_STATUS_SLOTS, TaskScheduler } from "./task_scheduler.js";
import { Task } from "./tasks.js";
import { expectedDigest } from "./verify.js";

const $ = (id) => document.getElementById(id);
const view = {
  form: $("start-form"),
  path: $("file-path"),
  start: $("start"),
  pathExample: $("path-example"),
  sharePaths: $("share-paths"),
  status: $("status"),
  running: $("running"),
  bar: $("bar"),
  barFill: $("bar-fill"),
  progressText: $("progress-text"),
  elapsed: $("elapsed"),
  stop: $("stop"),
  result: $("result"),
  resultPath: $("result-path"),
  digest: $("digest"),
  copy: $("copy"),
  copyStatus: $("copy-status"),
  expected: $("expected"),
  verdict: $("verdict"),
  problem: $("problem"),
  problemText: $("problem-text"),
  problemItems: $("problem-items"),
  selection: $("selection"),
  selectionSummary: $("selection-summary"),
  computeSelected: $("compute-selected"),
  clearSelection: $("clear-selection"),
  results: $("results"),
  resultsFrame: $("results-frame"),
  resultsTable: $("results-table"),
  resultsCaption: $("results-caption"),
  resultsSummary: $("results-summary"),
  resultsBody: $("results-body"),
  saveMd5: $("save-md5"),
  saveLeftOut: $("save-left-out"),
  clearFinished: $("clear-finished"),
  saveStatus: $("save-status"),
  announce: $("announce"),
};

const TITLE = "MD5 of files";

// Every task this tab follows, by id once the server named it; the panel shows the newest batch.
const tasks = [];
// Counts additions to and removals from tasks, so that the table sorts only then.
let tasksVersion = 0;
// Over HTTP/1.1 (not h2 or h3) the tab's held statuses share the browser's few connections to the server.
const protocol = performance.getEntriesByType("navigation")[0]?.nextHopProtocol ?? "";
const scheduler = new TaskScheduler({ statusSlots: /^h[23]/.test(protocol) ? Infinity : HTTP1_STATUS_SLOTS });
let panelBatch = null;
// A row of the table chosen for Verify: the panel shows it alone until another batch starts.
let panelTask = null;
let announcedBatch = null;
let selectedFiles = [];

const browser = new FileBrowser(
  {
    crumbs: $("crumbs"),
    status: $("browse-status"),
    list: $("entries"),
    pager: $("pager"),
    pageInfo: $("page-info"),
    previous: $("page-previous"),
    next: $("page-next"),
    selectAll: $("select-all"),
  },
  {
    // A checksum list is offered for checking; its own digest is still a tick and a press away.
    onFile: (file) => {
      if (isChecksumList(file.path.slice(file.path.lastIndexOf("/") + 1))) checkView.loadFromShare(file);
      else startBatch([file]);
    },
    // reading: the walks of ticked folders (and of Select all) still under way; counting: their files so far.
    onSelection: (files, { counting, reading, unreadable }) => {
      selectedFiles = files;
      view.selection.hidden = files.length === 0 && reading === 0;
      view.computeSelected.textContent = `Calculate the MD5 of ${files.length} ${files.length === 1 ? "file" : "files"}`;
      view.computeSelected.disabled = files.length === 0 || reading > 0;
      setText(view.selectionSummary, selectionText(files, reading > 0 ? counting : null, unreadable));
    },
  },
);

const checkView = new CheckView(
  {
    section: $("check"),
    choose: $("check-choose"),
    listInfo: $("check-list"),
    start: $("check-start"),
    stop: $("check-stop"),
    save: $("check-save"),
    saveStatus: $("check-save-status"),
    summary: $("check-summary"),
    warnings: $("check-warnings"),
    table: $("check-table"),
    body: $("check-body"),
  },
  { folderShown: () => browser.folderRaw() },
);

const count = new Intl.NumberFormat("en");

// "1,204 files, 3.2 GiB", and what is still being counted or could not be read.
function selectionText(files, counting, unreadable) {
  const known = files.filter((file) => file.size !== null);
  const size = known.reduce((sum, file) => sum + file.size, 0);
  const parts = [`${count.format(files.length)} ${files.length === 1 ? "file" : "files"}, ${formatBytes(size)}`];
  if (counting !== null) parts.push(`counting the files of ticked folders, ${count.format(counting)} so far…`);
  if (unreadable > 0) parts.push(`${unreadable} ${unreadable === 1 ? "folder" : "folders"} could not be read`);
  return `Selected: ${parts.join("; ")}`;
}

// Beyond so many files the page asks before starting them.
const CONFIRM_ABOVE_FILES = 10_000;

function newBatchId() {
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
}

function newTask(entry) {
  return new Task(entry, { api: md5Api, storage: taskStorage, onChange: () => scheduleRender(), scheduler });
}

// heldPolls: a task of several, whose own progress is not shown, is followed by held statuses.
function track(task, heldPolls) {
  task.heldPolls = heldPolls;
  tasks.push(task);
  tasksVersion += 1;
  scheduler.add(task);
}

// focusStop: the control that started it is going away from the keyboard's reach, so Stop takes the focus.
function startBatch(files, focusStop = false) {
  const batch = newBatchId();
  const startedAt = Date.now();
  panelBatch = batch;
  panelTask = null;
  announcedBatch = null;
  view.expected.value = "";
  const started = files.map((file) =>
    newTask({ path: file.path, pathBytes: file.pathBytes, size: file.size, batch, startedAt }),
  );
  for (const task of started) track(task, files.length > 1);
  render();
  if (focusStop && !view.running.hidden) view.stop.focus();
  return started;
}

function panelTasks() {
  if (panelTask !== null && tasks.includes(panelTask)) return [panelTask];
  return tasks.filter((task) => task.batch === panelBatch);
}

function verifyRow(task) {
  panelTask = task;
  view.expected.value = "";
  render();
  view.result.scrollIntoView({ block: "nearest" });
  view.expected.focus();
}

// Re-rendering is coalesced to one per frame: many tasks change at once. Past a thousand tasks a
// change waits for a tenth of a second since the last one, so that the page keeps time for its
// user; a scroll draws at the next frame. A hidden tab draws no frames, so there a timer keeps its
// title current.
const HIDDEN_RENDER_MS = 500;
const MANY_TASKS = 1_000;
const MANY_TASKS_RENDER_GAP_MS = 100;
let renderPending = false;
let renderedAt = 0;
function scheduleRender(scrolled = false) {
  if (renderPending) return;
  renderPending = true;
  const run = () => {
    renderPending = false;
    renderedAt = performance.now();
    render();
  };
  if (document.hidden) {
    setTimeout(run, HIDDEN_RENDER_MS);
    return;
  }
  const gap = !scrolled && tasks.length > MANY_TASKS ? MANY_TASKS_RENDER_GAP_MS : 0;
  const waitMs = renderedAt + gap - performance.now();
  if (waitMs > 0) setTimeout(() => requestAnimationFrame(run), waitMs);
  else requestAnimationFrame(run);
}

// The table first: the panel may hand the focus to its Save button.
function render() {
  renderResults(view, tasks, tasksVersion, verifyRow);
  renderPanel();
  titleAllRunning();
}

// With more than one task running, in the panel's batch or any other, the tab's title counts them all.
function titleAllRunning() {
  let running = 0;
  let done = 0;
  for (const task of tasks) {
    if (!task.finished) running += 1;
    else if (task.state === "done") done += 1;
  }
  if (running < 2 || document.title.startsWith("Reconnecting")) return;
  document.title = `${count.format(running)} running, ${count.format(done)} done · ${TITLE}`;
}

// The file's name for the tab's title, shown as everywhere else.
function titleName(task) {
  const path = showPath(task);
  return titleText(path.slice(path.lastIndexOf("/") + 1) || path);
}

function hideFocused(container, nextFocus) {
  if (container.contains(document.activeElement)) nextFocus.focus();
}

function showProblem(text, items) {
  view.problem.hidden = false;
  const shown = [...view.problemItems.children].map((line) => line.textContent);
  if (view.problemText.textContent === text && shown.join("\n") === items.join("\n")) return;
  view.problemText.textContent = text;
  view.problemItems.replaceChildren(
    ...items.map((item) => {
      const line = document.createElement("li");
      line.textContent = item;
      return line;
    }),
  );
}

// Live regions announce every change, so a text is only set when it differs.
function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

function renderPanel() {
  const batch = panelTasks();
  const running = batch.filter((task) => !task.finished);
  if (batch.length === 0) {
    view.running.hidden = true;
    document.title = TITLE;
    return;
  }
  const single = batch.length === 1 ? batch[0] : null;
  const reconnecting = running.find((task) => task.reconnecting);
  if (running.length > 0) {
    view.result.hidden = true;
    view.problem.hidden = true;
    view.running.hidden = false;
    setText(view.elapsed, formatDuration(Date.now() - batch[0].startedAt));
    const progress = showProgress(view, batch);
    const stopping = running.every((task) => task.stopRequested);
    if (reconnecting) {
      const seconds = Math.max(1, Math.ceil((reconnecting.retryAt - Date.now()) / 1000));
      setText(view.status, "Reconnecting… the server did not answer.");
      view.progressText.textContent = [view.progressText.textContent, `next try in ${seconds} s`].filter(Boolean).join(" · ");
      document.title = `Reconnecting… · ${TITLE}`;
    } else {
      setText(view.status, stopping ? "Stopping…" : `Calculating the MD5 of ${single ? showPath(single) : `${batch.length} files`}…`);
      document.title = `${progress} · ${single ? titleName(single) : TITLE}`;
    }
    return;
  }
  const wasRunning = !view.running.hidden;
  view.running.hidden = true;
  if (single) renderSingleOutcome(single, wasRunning);
  else renderBatchOutcome(batch, wasRunning);
}

function renderSingleOutcome(task, wasRunning) {
  view.result.hidden = task.state !== "done";
  view.problem.hidden = true;
  if (task.state === "done") {
    setText(view.status, "Finished.");
    if (view.resultPath.textContent !== showPath(task)) fillName(view.resultPath, pathBytes(task));
    setText(view.digest, task.md5);
    renderVerdict();
    document.title = `Done: ${titleName(task)} · ${TITLE}`;
    if (wasRunning) hideFocused(view.running, view.copy);
    announceOnce(`MD5 of ${showPath(task)}: ${task.md5}`);
    return;
  }
  if (task.state === "stopped") {
    setText(view.status, "Stopped.");
    document.title = TITLE;
  } else {
    // The box says it, and says why once: one reason goes in its sentence, several in a list.
    setText(view.status, "");
    const errors = task.errors ?? [];
    if (errors.length === 1) {
      showProblem(`The MD5 of ${showPath(task)} could not be calculated: ${describeItemCode(errors[0].code)}`, []);
    } else {
      const items = errors.map((item) => describeItem(showPath(task), item.code));
      showProblem(task.errors ? `The MD5 of ${showPath(task)} could not be calculated:` : task.problem, items);
    }
    document.title = `Failed: ${titleName(task)} · ${TITLE}`;
  }
  if (wasRunning) hideFocused(view.running, view.path);
}

function renderBatchOutcome(batch, wasRunning) {
  view.result.hidden = true;
  view.problem.hidden = true;
  const digests = batch.filter((task) => task.state === "done").length;
  const failed = batch.filter((task) => task.state === "failed").length;
  const stopped = batch.filter((task) => task.state === "stopped").length;
  const parts = [`${digests} ${digests === 1 ? "digest" : "digests"}`];
  if (failed > 0) parts.push(`${failed} failed`);
  if (stopped > 0) parts.push(`${stopped} stopped`);
  setText(view.status, `Finished ${batch.length} files: ${parts.join(", ")}.`);
  document.title = `Done: ${batch.length} files · ${TITLE}`;
  if (wasRunning) hideFocused(view.running, digests > 0 ? view.saveMd5 : view.path);
  announceOnce(view.status.textContent);
}

function announceOnce(text) {
  if (announcedBatch === panelBatch) return;
  announcedBatch = panelBatch;
  view.announce.textContent = text;
}

function renderVerdict() {
  const task = panelTasks()[0];
  if (task?.state !== "done") return;
  const outcome = expectedDigest(view.expected.value, task.path);
  view.verdict.className = "verdict";
  if (outcome.error) {
    setText(view.verdict, outcome.error);
    view.verdict.classList.add("verdict-unreadable");
  } else if (outcome.digest === undefined) {
    setText(view.verdict, "");
  } else if (outcome.digest === task.md5.toLowerCase()) {
    setText(view.verdict, "✓ The digest matches.");
    view.verdict.classList.add("verdict-match");
  } else {
    setText(view.verdict, "✗ The digest does NOT match.");
    view.verdict.classList.add("verdict-mismatch");
  }
}

function clearFinished() {
  for (let index = tasks.length - 1; index >= 0; index -= 1) {
    const task = tasks[index];
    if (!task.finished) continue;
    task.dispose();
    if (task.id !== null) forgetTask(task.id);
    tasks.splice(index, 1);
    tasksVersion += 1;
  }
  if (panelTasks().length === 0) {
    view.status.textContent = "";
    view.result.hidden = true;
    view.problem.hidden = true;
  }
  view.saveStatus.textContent = "";
  view.saveLeftOut.hidden = true;
  render();
}

// A row chosen for Verify is one task; otherwise the Stop is the whole batch's, written before the
// tasks' stops, whose saves wake the other tabs.
function stopPanel() {
  if (panelTask === null && panelBatch !== null) rememberStoppedBatch(panelBatch);
  for (const task of panelTasks()) task.stop();
  render();
}

// A path typed by hand is checked against the shares the user may list before the server sees it.
// It is taken as typed, blanks included: a name may end in a space.
async function startTyped() {
  const path = view.path.value;
  const fromButton = document.activeElement === view.start;
  const example = view.pathExample.textContent;
  view.problem.hidden = true;
  view.result.hidden = true;
  const refuse = (text) => {
    view.status.textContent = "";
    showProblem(text, []);
    view.path.focus();
  };
  if (path.trim() === "") return refuse(`Enter a path in a share, for example ${example}.`);
  if (!path.startsWith("/")) {
    return refuse(`A path starts with / and the name of a share, for example ${example}.`);
  }
  const share = path.split("/")[1];
  if (!browser.knowsShare(share)) return refuse(`There is no share named ${showText(share)} that you may list.`);
  // A folder is opened in the browser above instead of being calculated.
  try {
    await browseApi.folder(path, 0, 1);
    await browser.openFolder(path);
    view.status.textContent = `${showText(path)} is a folder: choose its files above.`;
    panelBatch = null;
    render();
    return;
  } catch {
    // not a folder that can be listed: the calculation's own answer tells the rest
  }
  const [task] = startBatch([{ path, size: null }], fromButton);
  // A typed path's size comes from its folder's listing, as a chosen file's does.
  try {
    const entry = await findEntry(browseApi, path);
    if (task.size === null && entry?.type === "file" && Number.isFinite(entry.size)) {
      task.size = entry.size;
      scheduleRender();
    }
  } catch {
    // no size then: the calculation's own answer tells what is wrong with the path
  }
}

function showShareHints(shares) {
  if (!shares || shares.length === 0) return;
  const example = `/${shares[0].name}/file.txt`;
  view.pathExample.textContent = example;
  view.path.placeholder = example;
  view.sharePaths.replaceChildren(
    ...shares.map((share) => {
      const option = document.createElement("option");
      option.value = `/${share.name}/`;
      return option;
    }),
  );
}

// The saved tasks of this browser: those of other tabs are followed too, those gone elsewhere are let go.
function adoptSaved(entries) {
  const known = new Map(tasks.filter((task) => task.id !== null).map((task) => [task.id, task]));
  const batchSizes = new Map();
  for (const entry of entries) batchSizes.set(entry.batch, (batchSizes.get(entry.batch) ?? 0) + 1);
  let newest = null;
  for (const entry of entries) {
    if (known.has(entry.id)) continue;
    const task = newTask(entry);
    track(task, batchSizes.get(entry.batch) > 1);
    if (!task.finished && (newest === null || task.startedAt > newest.startedAt)) newest = task;
  }
  // A task gone from the list is not taken for stopped: a write of another tab that read the list
  // before this tab's, a full storage or another tab's Clear finished leave it out too. Its own
  // next status tells: a digest, or "no such task", which the list's silence then reads as stopped.
  return newest;
}

function resume() {
  adoptSaved(savedTasks());
  const newest = newestFirst(tasks)[0];
  if (newest) panelBatch = newest.batch;
  render();
}

view.form.addEventListener("submit", (event) => {
  event.preventDefault();
  startTyped();
});
view.stop.addEventListener("click", stopPanel);
view.copy.addEventListener("click", async () => {
  view.copyStatus.textContent = await copyText(view.digest);
});
view.expected.addEventListener("input", renderVerdict);
view.computeSelected.addEventListener("click", () => {
  const files = selectedFiles;
  if (
    files.length > CONFIRM_ABOVE_FILES &&
    !window.confirm(`Calculate the MD5 of ${count.format(files.length)} files? This takes the server a while.`)
  ) {
    return;
  }
  browser.clearSelection();
  startBatch(files, true);
});
view.clearSelection.addEventListener("click", () => browser.clearSelection());
// The save says what the file leaves out, and the left-out rows can be saved as a list of their own.
view.saveMd5.addEventListener("click", () => {
  const { name, folder, saved, failed, stopped, running } = saveMd5(tasks);
  const check = `check it with md5sum -c ${name} in ${folder}.`;
  const leftOut = failed + stopped;
  // Rows still running are not in the file either, and a save must not read as complete without them.
  const unfinished = running > 0 ? `, ${running} still running,` : "";
  view.saveStatus.textContent =
    leftOut + running === 0
      ? `Saved ${name}: ${check}`
      : `Saved ${name}: ${saved} saved; ${failed} failed${unfinished} and ${stopped} stopped are not in the file. To ${check}`;
  view.saveLeftOut.hidden = leftOut === 0;
});
view.saveLeftOut.addEventListener("click", () => {
  view.saveStatus.textContent = `Saved ${saveLeftOut(tasks)}: the files not in the .md5 file, and why.`;
});
view.clearFinished.addEventListener("click", clearFinished);
watchResultsFrame(view, () => scheduleRender(true));
document.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && panelTasks().some((task) => !task.finished && !task.stopRequested)) {
    event.preventDefault();
    stopPanel();
  }
});
onSavedTasksChange((entries) => {
  // Of a batch another tab stopped, this tab stops what that tab cannot: the files the list does not
  // name yet. Those it names the other tab stops itself; a second stop racing it could fail.
  const stopped = new Set(stoppedBatches());
  const listed = new Set(entries.map((entry) => entry.id));
  for (const task of tasks) if (stopped.has(task.batch) && !listed.has(task.id)) task.stop();
  const newest = adoptSaved(entries);
  if (newest && (panelTasks().every((task) => task.finished) || panelBatch === null)) {
    panelBatch = newest.batch;
    panelTask = null;
  }
  render();
});
// The clock of the running panel.
setInterval(() => {
  if (!view.running.hidden) render();
}, 500);

resume();
browser.showFirst().then(() => showShareHints(browser.shares));
