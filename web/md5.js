// The page of ZUVO.Tarnel.MD5: choose files, follow their calculations, verify a digest, save the results.
// Everything taken from the user or the server goes into the page through textContent.
import { browseApi } from "./api.js";
import { FileBrowser } from "./browser.js";
import { formatBytes, formatDuration, formatRate, formatTimeLeft } from "./format.js";
import { describeItem, describeItemCode } from "./messages.js";
import { md5sumFile } from "./md5sum_file.js";
import { onSavedTasksChange, savedTasks, forgetTask } from "./saved_tasks.js";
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
  computeSelected: $("compute-selected"),
  clearSelection: $("clear-selection"),
  results: $("results"),
  resultsCaption: $("results-caption"),
  resultsBody: $("results-body"),
  saveMd5: $("save-md5"),
  clearFinished: $("clear-finished"),
  saveStatus: $("save-status"),
  announce: $("announce"),
};

const TITLE = "MD5 of files";

// Every task this tab follows, by id once the server named it; the panel shows the newest batch.
const tasks = [];
let panelBatch = null;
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
  },
  {
    onFile: (file) => startBatch([file]),
    onSelection: (files) => {
      selectedFiles = files;
      view.selection.hidden = files.length === 0;
      view.computeSelected.textContent = `Calculate the MD5 of ${files.length} ${files.length === 1 ? "file" : "files"}`;
    },
  },
);

function newBatchId() {
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
}

function track(task) {
  tasks.push(task);
  task.begin();
}

// focusStop: the control that started it is going away from the keyboard's reach, so Stop takes the focus.
function startBatch(files, focusStop = false) {
  const batch = newBatchId();
  const startedAt = Date.now();
  panelBatch = batch;
  announcedBatch = null;
  view.expected.value = "";
  for (const file of files) track(new Task({ path: file.path, size: file.size, batch, startedAt }, scheduleRender));
  render();
  if (focusStop && !view.running.hidden) view.stop.focus();
}

function panelTasks() {
  return tasks.filter((task) => task.batch === panelBatch);
}

// Re-rendering is coalesced: many tasks change at once. A timer, not an animation frame, keeps background tabs' titles current.
let renderPending = false;
function scheduleRender() {
  if (renderPending) return;
  renderPending = true;
  setTimeout(() => {
    renderPending = false;
    render();
  }, 0);
}

// The table first: the panel may hand the focus to its Save button.
function render() {
  renderResults();
  renderPanel();
}

function shortName(path) {
  return path.slice(path.lastIndexOf("/") + 1) || path;
}

function setBar(fraction) {
  if (fraction === null) {
    view.bar.classList.add("indeterminate");
    view.bar.removeAttribute("aria-valuenow");
    view.bar.removeAttribute("aria-valuetext");
    view.barFill.style.width = "";
    return;
  }
  const percent = Math.floor(Math.min(1, Math.max(0, fraction)) * 100);
  view.bar.classList.remove("indeterminate");
  view.bar.setAttribute("aria-valuenow", String(percent));
  view.bar.setAttribute("aria-valuetext", `${percent} %`);
  view.barFill.style.width = `${percent}%`;
}

// The bar and its line of figures for one running task.
function showTaskProgress(task) {
  const parts = [];
  if (task.progress && task.progress.total > 0) {
    const { done, total } = task.progress;
    setBar(done / total);
    parts.push(`${Math.floor((Math.min(done, total) / total) * 100)} %`, `${formatBytes(done)} of ${formatBytes(total)}`);
    const speed = task.speed();
    if (speed !== null && speed > 0) parts.push(formatRate(speed), formatTimeLeft(((total - done) / speed) * 1000));
  } else {
    setBar(null);
    if (task.state === "queued") parts.push("waiting for its turn on the server");
    else if (task.size !== null) parts.push(formatBytes(task.size));
  }
  view.progressText.textContent = parts.join(" · ");
}

// Bytes of the batch where every size is known, else whole files.
function showBatchProgress(batch) {
  const finished = batch.filter((task) => task.finished).length;
  const sizes = batch.map((task) => task.size);
  const parts = [`${finished} of ${batch.length} files`];
  if (sizes.every((size) => size !== null)) {
    const total = sizes.reduce((sum, size) => sum + size, 0);
    const done = batch.reduce((sum, task) => sum + (task.finished ? task.size : (task.progress?.done ?? 0)), 0);
    setBar(total > 0 ? done / total : finished / batch.length);
    parts.push(`${formatBytes(done)} of ${formatBytes(total)}`);
  } else {
    setBar(finished / batch.length);
  }
  view.progressText.textContent = parts.join(" · ");
}

function hideFocused(container, nextFocus) {
  if (container.contains(document.activeElement)) nextFocus.focus();
}

function showProblem(text, items) {
  view.problemText.textContent = text;
  view.problemItems.replaceChildren(
    ...items.map((item) => {
      const line = document.createElement("li");
      line.textContent = item;
      return line;
    }),
  );
  view.problem.hidden = false;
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
    view.elapsed.textContent = formatDuration(Date.now() - batch[0].startedAt);
    if (single) showTaskProgress(single);
    else showBatchProgress(batch);
    const stopping = running.every((task) => task.stopRequested);
    const what = single ? single.path : `${batch.length} files`;
    if (reconnecting) {
      const seconds = Math.max(1, Math.ceil((reconnecting.retryAt - Date.now()) / 1000));
      view.status.textContent = `Reconnecting… the server did not answer; next try in ${seconds} s.`;
    } else {
      view.status.textContent = stopping ? "Stopping…" : `Calculating the MD5 of ${what}…`;
    }
    const percent = view.bar.getAttribute("aria-valuenow");
    const progress = single ? (percent === null ? "…" : `${percent} %`) : `${batch.length - running.length}/${batch.length}`;
    document.title = reconnecting ? `Reconnecting… · ${TITLE}` : `${progress} · ${single ? shortName(single.path) : TITLE}`;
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
    view.status.textContent = "Finished.";
    view.resultPath.textContent = task.path;
    view.digest.textContent = task.md5;
    renderVerdict();
    document.title = `Done: ${shortName(task.path)} · ${TITLE}`;
    if (wasRunning) hideFocused(view.running, view.copy);
    announceOnce(`MD5 of ${task.path}: ${task.md5}`);
    return;
  }
  if (task.state === "stopped") {
    view.status.textContent = "Stopped.";
    document.title = TITLE;
  } else {
    view.status.textContent = "The calculation failed.";
    const items = (task.errors ?? []).map((item) => describeItem(task.path, item.code));
    showProblem(task.errors ? `The MD5 of ${task.path} could not be calculated:` : task.problem, items);
    document.title = `Failed: ${shortName(task.path)} · ${TITLE}`;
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
  view.status.textContent = `Finished ${batch.length} files: ${parts.join(", ")}.`;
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
    view.verdict.textContent = outcome.error;
    view.verdict.classList.add("verdict-unreadable");
  } else if (outcome.digest === undefined) {
    view.verdict.textContent = "";
  } else if (outcome.digest === task.md5.toLowerCase()) {
    view.verdict.textContent = "✓ The digest matches.";
    view.verdict.classList.add("verdict-match");
  } else {
    view.verdict.textContent = "✗ The digest does NOT match.";
    view.verdict.classList.add("verdict-mismatch");
  }
}

// Names in the table and in a saved .md5 file are relative to the folder all rows share.
function commonFolder(paths) {
  if (paths.length === 0) return "";
  let common = paths[0].split("/").slice(0, -1);
  for (const path of paths.slice(1)) {
    const folders = path.split("/").slice(0, -1);
    let same = 0;
    while (same < common.length && same < folders.length && common[same] === folders[same]) same += 1;
    common = common.slice(0, same);
  }
  return common.join("/");
}

function rowText(task) {
  switch (task.state) {
    case "done":
      return task.md5;
    case "failed":
      return task.errors ? task.errors.map((item) => describeItemCode(item.code)).join(" ") : task.problem;
    case "stopped":
      return "stopped";
    case "stopping":
      return "stopping…";
    case "starting":
      return "starting…";
    case "queued":
      return task.reconnecting ? "reconnecting…" : "waiting for its turn";
    default:
      if (task.reconnecting) return "reconnecting…";
      return task.progress && task.progress.total > 0
        ? `running, ${Math.floor((task.progress.done / task.progress.total) * 100)} %`
        : "running…";
  }
}

function cell(text, className) {
  const node = document.createElement("td");
  if (className) node.className = className;
  node.textContent = text;
  return node;
}

function shownTasks() {
  return [...tasks].sort((a, b) => b.startedAt - a.startedAt);
}

function renderResults() {
  const shown = shownTasks();
  view.results.hidden = shown.length === 0;
  const folder = commonFolder(shown.map((task) => task.path));
  view.resultsCaption.textContent = folder === "" ? "Paths by share" : `Files in ${folder}`;
  view.resultsBody.replaceChildren(
    ...shown.map((task) => {
      const row = document.createElement("tr");
      row.className = `task-${task.state}`;
      const time = task.finishedAt === null ? Date.now() - task.startedAt : task.finishedAt - task.startedAt;
      row.append(
        cell(task.path.slice(folder.length + 1) || task.path, "path"),
        cell(task.size === null ? "" : formatBytes(task.size), "figure"),
        cell(rowText(task), task.state === "done" ? "digest-cell" : "outcome"),
        cell(time < 1000 ? "under 1 s" : formatDuration(time), "figure"),
      );
      const action = document.createElement("td");
      if (!task.finished && !task.stopRequested) {
        const stop = document.createElement("button");
        stop.type = "button";
        stop.className = "secondary";
        stop.textContent = "Stop";
        stop.setAttribute("aria-label", `Stop ${task.path}`);
        stop.addEventListener("click", () => task.stop());
        action.append(stop);
      }
      row.append(action);
      for (const [index, label] of ["File", "Size", "MD5", "Time", ""].entries()) row.cells[index].dataset.label = label;
      return row;
    }),
  );
  view.saveMd5.disabled = !shown.some((task) => task.state === "done");
  view.clearFinished.disabled = !shown.some((task) => task.finished);
}

function saveMd5() {
  const shown = shownTasks().filter((task) => task.state === "done");
  if (shown.length === 0) return;
  const folder = commonFolder(shownTasks().map((task) => task.path));
  const lines = shown.map((task) => ({ digest: task.md5, name: task.path.slice(folder.length + 1) }));
  const name = `${shortName(folder) || "checksums"}.md5`;
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([md5sumFile(lines)], { type: "text/plain" }));
  link.download = name;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10_000);
  view.saveStatus.textContent = `Saved ${name}: check it with md5sum -c ${name} in ${folder || "the share"}.`;
}

function clearFinished() {
  for (let index = tasks.length - 1; index >= 0; index -= 1) {
    const task = tasks[index];
    if (!task.finished) continue;
    task.dispose();
    if (task.id !== null) forgetTask(task.id);
    tasks.splice(index, 1);
  }
  if (panelTasks().length === 0) {
    view.status.textContent = "";
    view.result.hidden = true;
    view.problem.hidden = true;
  }
  view.saveStatus.textContent = "";
  render();
}

function stopPanel() {
  for (const task of panelTasks()) task.stop();
  render();
}

// A path typed by hand is checked against the shares the user may list before the server sees it.
async function startTyped() {
  const path = view.path.value.trim();
  const fromButton = document.activeElement === view.start;
  const example = view.pathExample.textContent;
  view.problem.hidden = true;
  view.result.hidden = true;
  const refuse = (text) => {
    view.status.textContent = "";
    showProblem(text, []);
    view.path.focus();
  };
  if (path === "") return refuse(`Enter a path in a share, for example ${example}.`);
  if (!path.startsWith("/")) {
    return refuse(`A path starts with / and the name of a share, for example ${example}.`);
  }
  const share = path.split("/")[1];
  if (!browser.knowsShare(share)) return refuse(`There is no share named ${share} that you may list.`);
  // A folder is opened in the browser above instead of being calculated.
  try {
    await browseApi.folder(path, 0, 1);
    await browser.openFolder(path);
    view.status.textContent = `${path} is a folder: choose its files above.`;
    panelBatch = null;
    render();
    return;
  } catch {
    // not a folder that can be listed: the calculation's own answer tells the rest
  }
  startBatch([{ path, size: null }], fromButton);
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

// Without the clipboard API (pages served over plain http to another host) the old copy command is used.
async function copyDigest() {
  const digest = view.digest.textContent;
  try {
    await navigator.clipboard.writeText(digest);
    view.copyStatus.textContent = "Copied.";
    return;
  } catch {
    // falls through to the selection below
  }
  const range = document.createRange();
  range.selectNodeContents(view.digest);
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
  let copied = false;
  try {
    copied = document.execCommand("copy");
  } catch {
    copied = false;
  }
  view.copyStatus.textContent = copied ? "Copied." : "Copying is not available here: the digest is selected, press Ctrl+C.";
}

// The saved tasks of this browser: those of other tabs are followed too, those gone elsewhere are let go.
function adoptSaved(entries) {
  const known = new Map(tasks.filter((task) => task.id !== null).map((task) => [task.id, task]));
  const saved = new Set(entries.map((entry) => entry.id));
  let newest = null;
  for (const entry of entries) {
    if (known.has(entry.id)) continue;
    const task = new Task(entry, scheduleRender);
    track(task);
    if (!task.finished && (newest === null || task.startedAt > newest.startedAt)) newest = task;
  }
  for (const task of known.values()) if (!saved.has(task.id) && !task.stopRequested) task.endedElsewhere();
  return newest;
}

function resume() {
  adoptSaved(savedTasks());
  const newest = shownTasks()[0];
  if (newest) panelBatch = newest.batch;
  render();
}

view.form.addEventListener("submit", (event) => {
  event.preventDefault();
  startTyped();
});
view.stop.addEventListener("click", stopPanel);
view.copy.addEventListener("click", copyDigest);
view.expected.addEventListener("input", renderVerdict);
view.computeSelected.addEventListener("click", () => {
  const files = selectedFiles;
  browser.clearSelection();
  startBatch(files, true);
});
view.clearSelection.addEventListener("click", () => browser.clearSelection());
view.saveMd5.addEventListener("click", saveMd5);
view.clearFinished.addEventListener("click", clearFinished);
document.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && panelTasks().some((task) => !task.finished && !task.stopRequested)) {
    event.preventDefault();
    stopPanel();
  }
});
onSavedTasksChange((entries) => {
  const newest = adoptSaved(entries);
  if (newest && (panelTasks().every((task) => task.finished) || panelBatch === null)) panelBatch = newest.batch;
  render();
});
// The clock of the running panel.
setInterval(() => {
  if (!view.running.hidden) render();
}, 500);

resume();
browser.showShares().then(() => showShareHints(browser.shares));
