// The bar and its line of figures for the running tasks of the panel.
// view: bar, barFill, progressText.
import { formatBytes, formatRate, formatTimeLeft } from "./format.js";

// A text set only when it differs costs the browser no layout.
function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

// fraction null: no measure, a moving bar without a value.
function setBar(view, fraction) {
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
  if (view.barFill.style.width !== `${percent}%`) view.barFill.style.width = `${percent}%`;
}

function showTaskProgress(view, task) {
  view.bar.classList.remove("batch");
  const parts = [];
  if (task.progress && task.progress.total > 0) {
    const { done, total } = task.progress;
    setBar(view, done / total);
    parts.push(`${Math.floor((Math.min(done, total) / total) * 100)} %`, `${formatBytes(done)} of ${formatBytes(total)}`);
    // A stopping or unreachable task has no speed now; its last one would be a stale promise.
    const speed = task.stopRequested || task.reconnecting ? null : task.speed();
    if (speed !== null && speed > 0) parts.push(formatRate(speed), formatTimeLeft(((total - done) / speed) * 1000));
  } else {
    setBar(view, null);
    if (task.state === "queued") parts.push("waiting for its turn on the server");
    else if (task.size !== null) parts.push(formatBytes(task.size));
  }
  setText(view.progressText, parts.join(" · "));
}

// Bytes of the batch where every size is known, else whole files.
function showBatchProgress(view, batch) {
  view.bar.classList.add("batch");
  const finished = batch.filter((task) => task.finished).length;
  const sizes = batch.map((task) => task.size);
  const parts = [`${finished} of ${batch.length} files`];
  if (sizes.every((size) => size !== null)) {
    const total = sizes.reduce((sum, size) => sum + size, 0);
    const done = batch.reduce((sum, task) => sum + (task.finished ? task.size : (task.progress?.done ?? 0)), 0);
    setBar(view, total > 0 ? done / total : finished / batch.length);
    parts.push(`${formatBytes(done)} of ${formatBytes(total)}`);
  } else {
    setBar(view, finished / batch.length);
  }
  setText(view.progressText, parts.join(" · "));
}

// The short form for the tab's title: "42 %", "…" without a measure, "2/5" for several files.
export function showProgress(view, batch) {
  if (batch.length > 1) {
    showBatchProgress(view, batch);
    return `${batch.filter((task) => task.finished).length}/${batch.length}`;
  }
  showTaskProgress(view, batch[0]);
  const percent = view.bar.getAttribute("aria-valuenow");
  return percent === null ? "…" : `${percent} %`;
}
