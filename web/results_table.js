// The table of every task this tab follows, newest first, and its download as a .md5 file.
// A long table draws only the rows in its scrolled view, between two spacers of the rest's height.
import { fillName, lossyText, pathBytes, rawBytes, showBytes, showPath } from "./display_name.js";
import { formatBytes, formatSeconds } from "./format.js";
import { describeItemCode } from "./messages.js";
import { md5sumFile, md5sumName } from "./md5sum_file.js";

const LABELS = ["File", "Size", "MD5", "Time", ""];

// Up to so many rows the table is drawn whole; beyond, it scrolls in a frame of its own.
const WHOLE_TABLE_ROWS = 200;
// Rows drawn above and below the view, so that a short scroll shows no blank.
const OVERSCAN_ROWS = 15;
// Until a row has been measured; a desktop row of one line.
const FIRST_ROW_HEIGHT_PX = 32;

const count = new Intl.NumberFormat("en");

// A task's path with doubled slashes made single, as the server reads it: a typed "/pub//sub/a.txt"
// is "sub/a.txt" below "/pub", never the absolute "/sub/a.txt".
const namedPath = (task) => pathBytes(task).replace(/\/{2,}/g, "/");

export function newestFirst(tasks) {
  return [...tasks].sort((a, b) => b.startedAt - a.startedAt);
}

// Names in the table and in a saved .md5 file are relative to the folder all rows share.
// The paths are byte strings, so that two names that read the same as text stay apart.
function commonFolder(paths) {
  if (paths.length === 0) return "";
  let common = paths[0].split("/").slice(0, -1);
  for (const path of paths.slice(1)) {
    if (common.length === 0) break;
    const folders = path.split("/").slice(0, -1);
    let same = 0;
    while (same < common.length && same < folders.length && common[same] === folders[same]) same += 1;
    common = common.slice(0, same);
  }
  return common.join("/");
}

function outcomeText(task) {
  switch (task.state) {
    case "done":
      return task.md5;
    case "failed":
      return task.errors ? task.errors.map((item) => describeItemCode(item.code)).join(" ") : task.problem;
    case "stopped":
      return "stopped";
    case "stopping":
      return "stopping…";
    case "waiting":
      return "waiting to be sent";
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

// The time calculating, and beside it the time queued (in this page's line and the server's).
export function timeText(task, now = Date.now()) {
  const { calculatingMs, queuedMs } = task.times(now);
  const calculating = task.state === "waiting" || task.state === "queued" ? "" : formatSeconds(calculatingMs);
  const queued = queuedMs >= 100 ? `queued ${formatSeconds(queuedMs)}` : "";
  return [calculating, queued].filter(Boolean).join(" · ");
}

function cell(text, className) {
  const node = document.createElement("td");
  node.className = className;
  node.textContent = text;
  return node;
}

function stopButton(task) {
  const stop = document.createElement("button");
  stop.type = "button";
  stop.className = "secondary";
  stop.textContent = "Stop";
  stop.setAttribute("aria-label", `Stop ${showPath(task)}`);
  stop.addEventListener("click", () => task.stop());
  return stop;
}

// A finished row's digest can be checked against an expected one in the panel above.
function verifyButton(task, onVerify) {
  const verify = document.createElement("button");
  verify.type = "button";
  verify.className = "secondary";
  verify.textContent = "Verify";
  verify.setAttribute("aria-label", `Verify ${showPath(task)}`);
  verify.addEventListener("click", () => onVerify(task));
  return verify;
}

// A row is made again only when what it shows changed, so a frame of unchanged rows costs the
// browser no new layout.
const drawnRows = new WeakMap();

// The name is the path's bytes below the folder all rows share, shown with its escapes marked.
function row(task, folder, index, now, onVerify) {
  const texts = [
    namedPath(task).slice(folder.length + 1),
    task.size === null ? "" : formatBytes(task.size),
    outcomeText(task),
    timeText(task, now),
  ];
  const stoppable = !task.finished && !task.stopRequested;
  const verifiable = task.state === "done" && onVerify !== null;
  const key = [task.state, index, stoppable, verifiable, ...texts].join("\u0000");
  const drawn = drawnRows.get(task);
  if (drawn?.key === key && drawn.onVerify === onVerify) return drawn.line;
  const line = document.createElement("tr");
  line.className = `task-${task.state}`;
  line.setAttribute("aria-rowindex", String(index + 2));
  line.append(
    cell("", "path name"),
    cell(texts[1], "figure"),
    cell(texts[2], task.state === "done" ? "digest-cell" : "outcome"),
    cell(texts[3], "figure time"),
    cell("", "action"),
  );
  fillName(line.cells[0], texts[0]);
  if (stoppable) line.cells[4].append(stopButton(task));
  if (verifiable) line.cells[4].append(verifyButton(task, onVerify));
  LABELS.forEach((label, index) => {
    line.cells[index].dataset.label = label;
  });
  drawnRows.set(task, { key, line, onVerify });
  return line;
}

// Puts the rows in the body unless they are there already, in that order.
function placeRows(body, lines) {
  const children = body.children;
  if (children.length === lines.length && lines.every((line, index) => children[index] === line)) return;
  body.replaceChildren(...lines);
}

// The two spacers of a view's table, kept from frame to frame; their heights stand for the rows not drawn.
const spacers = new WeakMap();

function spacerPair(view) {
  if (!spacers.has(view)) {
    const pair = [0, 1].map(() => {
      const line = document.createElement("tr");
      line.className = "spacer";
      line.setAttribute("aria-hidden", "true");
      const fill = document.createElement("td");
      fill.colSpan = LABELS.length;
      line.append(fill);
      return line;
    });
    spacers.set(view, pair);
  }
  return spacers.get(view);
}

function setHeight(line, heightPx) {
  const height = `${heightPx}px`;
  if (line.cells[0].style.height !== height) line.cells[0].style.height = height;
}

// "2,950 OK, 3 failed, 47 running": the whole table in one line, however little of it is drawn.
export function summaryText(tasks) {
  const counts = { done: 0, failed: 0, stopped: 0, running: 0 };
  for (const task of tasks) {
    const state = task.state;
    if (state === "done" || state === "failed" || state === "stopped") counts[state] += 1;
    else counts.running += 1;
  }
  const parts = [];
  if (counts.done > 0) parts.push(`${count.format(counts.done)} OK`);
  if (counts.failed > 0) parts.push(`${count.format(counts.failed)} failed`);
  if (counts.stopped > 0) parts.push(`${count.format(counts.stopped)} stopped`);
  if (counts.running > 0) parts.push(`${count.format(counts.running)} running`);
  return parts.join(", ");
}

// The frame's scroll position and size as its events last told them: reading them from the frame
// while drawing would make the browser lay the page out at once, in every frame.
const frames = new WeakMap();

// Calls onMove whenever the frame is scrolled or resized, after noting where it is.
export function watchResultsFrame(view, onMove) {
  const frame = view.resultsFrame;
  const where = { top: 0, heightPx: 0, widthPx: 0 };
  frames.set(view, where);
  frame.addEventListener(
    "scroll",
    () => {
      where.top = frame.scrollTop;
      onMove();
    },
    { passive: true },
  );
  new ResizeObserver(([entry]) => {
    where.heightPx = entry.contentRect.height;
    where.widthPx = entry.contentRect.width;
    onMove();
  }).observe(frame);
}

// The measured height of a drawn row at the frame's width, for the spacers. Measuring makes the
// browser lay the page out at once, so it is done only when the width changed.
const rowHeights = new WeakMap();

function drawWindow(view, shown, folder, now, onVerify) {
  const where = frames.get(view);
  const measured = rowHeights.get(view);
  const rowHeight = measured?.heightPx ?? FIRST_ROW_HEIGHT_PX;
  // Before the frame's first size, as much as a tall window shows.
  const inView = Math.ceil((where.heightPx || window.innerHeight) / rowHeight) + 1;
  const first = Math.max(0, Math.min(Math.floor(where.top / rowHeight), shown.length - inView) - OVERSCAN_ROWS);
  const end = Math.min(shown.length, first + inView + 2 * OVERSCAN_ROWS);
  const rows = shown.slice(first, end).map((task, offset) => row(task, folder, first + offset, now, onVerify));
  const [above, below] = spacerPair(view);
  setHeight(above, first * rowHeight);
  setHeight(below, (shown.length - end) * rowHeight);
  placeRows(view.resultsBody, [above, ...rows, below]);
  if (rows.length > 0 && measured?.widthPx !== where.widthPx) {
    const drawn = rows[rows.length - 1].getBoundingClientRect().bottom - rows[0].getBoundingClientRect().top;
    if (drawn > 0) rowHeights.set(view, { widthPx: where.widthPx, heightPx: drawn / rows.length });
  }
}

// The order and the common folder change only when tasks come or go, not when they progress.
const orders = new WeakMap();

function ordered(view, tasks, version) {
  const kept = orders.get(view);
  if (kept?.version === version) return kept;
  const shown = newestFirst(tasks);
  const order = { version, shown, folder: commonFolder(shown.map(namedPath)) };
  orders.set(view, order);
  return order;
}

// view: results, resultsFrame, resultsTable, resultsCaption, resultsSummary, resultsBody, saveMd5, clearFinished.
// version: changes whenever a task is added to or taken from tasks; onVerify(task) verifies a row.
export function renderResults(view, tasks, version, onVerify = null) {
  const { shown, folder } = ordered(view, tasks, version);
  const now = Date.now();
  view.results.hidden = shown.length === 0;
  const caption = folder === "" ? "Paths by share" : `Files in ${showBytes(folder)}`;
  if (view.resultsCaption.textContent !== caption) view.resultsCaption.textContent = caption;
  const summary = shown.length > 1 ? summaryText(shown) : "";
  if (view.resultsSummary.textContent !== summary) view.resultsSummary.textContent = summary;
  view.resultsTable.setAttribute("aria-rowcount", String(shown.length + 1));
  const windowed = shown.length > WHOLE_TABLE_ROWS;
  view.resultsFrame.classList.toggle("windowed", windowed);
  if (windowed) drawWindow(view, shown, folder, now, onVerify);
  else placeRows(view.resultsBody, shown.map((task, index) => row(task, folder, index, now, onVerify)));
  view.saveMd5.disabled = !shown.some((task) => task.state === "done");
  view.clearFinished.disabled = !shown.some((task) => task.finished);
}

function download(name, raw) {
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([rawBytes(raw)], { type: "application/octet-stream" }));
  link.download = name;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10_000);
}

// The finished rows by outcome, with their names relative to the folder they share.
function finishedRows(tasks) {
  const shown = newestFirst(tasks);
  const folder = commonFolder(shown.map(namedPath));
  const named = (task) => ({ task, name: namedPath(task).slice(folder.length + 1) });
  return {
    folder,
    base: lossyText(folder.slice(folder.lastIndexOf("/") + 1)) || "checksums",
    done: shown.filter((task) => task.state === "done").map(named),
    failed: shown.filter((task) => task.state === "failed").map(named),
    stopped: shown.filter((task) => task.state === "stopped").map(named),
    running: shown.filter((task) => !task.finished).length,
  };
}

// Downloads the digests of the table in md5sum's format: the file's name, the folder to check it
// in, and how many rows are in it and left out of it.
export function saveMd5(tasks) {
  const { folder, base, done, failed, stopped, running } = finishedRows(tasks);
  const name = `${base}.md5`;
  download(name, md5sumFile(done.map(({ task, name: file }) => ({ digest: task.md5, name: file }))));
  const saved = done.length;
  return { name, folder: showBytes(folder) || "/", saved, failed: failed.length, stopped: stopped.length, running };
}

// Downloads the rows a .md5 file leaves out, one a line: the name as md5sum would write it, and why.
export function saveLeftOut(tasks) {
  const { base, failed, stopped } = finishedRows(tasks);
  const reason = (task) => (task.state === "stopped" ? "stopped" : outcomeText(task));
  const lines = [...failed, ...stopped].map(({ task, name }) => `${md5sumName(name)}: ${reason(task)}\n`);
  const name = `${base}-left-out.txt`;
  download(name, lines.join(""));
  return name;
}
