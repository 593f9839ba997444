// The table of every task this tab follows, newest first, and its download as a .md5 file.
import { fillName, lossyText, pathBytes, rawBytes, showBytes, showPath } from "./display_name.js";
import { formatBytes, formatDuration } from "./format.js";
import { describeItemCode } from "./messages.js";
import { md5sumFile, md5sumName } from "./md5sum_file.js";

const LABELS = ["File", "Size", "MD5", "Time", ""];

export function newestFirst(tasks) {
  return [...tasks].sort((a, b) => b.startedAt - a.startedAt);
}

// Names in the table and in a saved .md5 file are relative to the folder all rows share.
// The paths are byte strings, so that two names that read the same as text stay apart.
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

function row(task, folder, onVerify) {
  const line = document.createElement("tr");
  line.className = `task-${task.state}`;
  const time = (task.finishedAt ?? Date.now()) - task.startedAt;
  line.append(
    cell("", "path name"),
    cell(task.size === null ? "" : formatBytes(task.size), "figure"),
    cell(outcomeText(task), task.state === "done" ? "digest-cell" : "outcome"),
    cell(time < 1000 ? "under 1 s" : formatDuration(time), "figure"),
    cell("", "action"),
  );
  fillName(line.cells[0], pathBytes(task).slice(folder.length + 1));
  if (!task.finished && !task.stopRequested) line.cells[4].append(stopButton(task));
  if (task.state === "done" && onVerify) line.cells[4].append(verifyButton(task, onVerify));
  LABELS.forEach((label, index) => {
    line.cells[index].dataset.label = label;
  });
  return line;
}

// view: results, resultsCaption, resultsBody, saveMd5, clearFinished; onVerify(task) verifies a row.
export function renderResults(view, tasks, onVerify = null) {
  const shown = newestFirst(tasks);
  view.results.hidden = shown.length === 0;
  const folder = commonFolder(shown.map(pathBytes));
  view.resultsCaption.textContent = folder === "" ? "Paths by share" : `Files in ${showBytes(folder)}`;
  view.resultsBody.replaceChildren(...shown.map((task) => row(task, folder, onVerify)));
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
  const folder = commonFolder(shown.map(pathBytes));
  const named = (task) => ({ task, name: pathBytes(task).slice(folder.length + 1) });
  return {
    folder,
    base: lossyText(folder.slice(folder.lastIndexOf("/") + 1)) || "checksums",
    done: shown.filter((task) => task.state === "done").map(named),
    failed: shown.filter((task) => task.state === "failed").map(named),
    stopped: shown.filter((task) => task.state === "stopped").map(named),
  };
}

// Downloads the digests of the table in md5sum's format: the file's name, the folder to check it
// in, and how many rows are in it and left out of it.
export function saveMd5(tasks) {
  const { folder, base, done, failed, stopped } = finishedRows(tasks);
  const name = `${base}.md5`;
  download(name, md5sumFile(done.map(({ task, name: file }) => ({ digest: task.md5, name: file }))));
  return { name, folder: showBytes(folder) || "/", saved: done.length, failed: failed.length, stopped: stopped.length };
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
