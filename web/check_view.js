// Checking a checksum list as `md5sum -c` does: each listed file calculated on the server and
// compared, the failures first, a summary in md5sum's words, and a report to save.
import { browseApi, md5Api } from "./api.js";
import { listedPath, parseChecksumList, reportedName } from "./checksum_list.js";
import { byteString, fillName, pathFields, rawBytes, showBytes, utf8Bytes } from "./display_name.js";
import { describeFailure } from "./messages.js";
import { Task } from "./tasks.js";

// So many files of a list are calculated at once; the rest wait their turn in the page.
const PARALLEL_FILES = 8;
// A running check of a long list redraws so often, and shows only so many of its OK rows.
const RENDER_PAUSE_MS = 250;
const OK_ROWS_WHILE_RUNNING = 50;
const MISSING_CODES = new Set([418, 1008]);
// A list from the computer is read whole into the page; one of millions of lines is refused.
const DROPPED_LIMIT_BYTES = 64 * 1024 * 1024;
// The order of the table: what needs a look first.
const ORDER = ["FAILED", "missing", "unreadable", "not calculated", "checking", "OK"];

// A check's tasks are its own: they are neither saved for a reload nor rows of the results table.
const UNSAVED = { save() {}, forget() {}, stoppedElsewhere: () => false };

const plural = (count, one, many) => `${count.toLocaleString("en-US")} ${count === 1 ? one : many}`;

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// "OK", "FAILED", "missing", "unreadable", "not calculated" or "checking" for a listed file's task.
function verdict(item) {
  const { task } = item;
  if (task === null) return item.stopped ? "not calculated" : "checking";
  switch (task.state) {
    case "done":
      return task.md5.toLowerCase() === item.digest ? "OK" : "FAILED";
    case "stopped":
      return "not calculated";
    case "failed":
      return MISSING_CODES.has(task.problemCode) ? "missing" : "unreadable";
    default:
      return "checking";
  }
}

function detail(item, outcome) {
  if (outcome === "FAILED") return `expected ${item.digest}, calculated ${item.task.md5}`;
  if (outcome === "missing" || outcome === "unreadable") {
    return item.task.errors ? "could not be read: no permission, or not a regular file" : item.task.problem;
  }
  return "";
}

// md5sum -c's warnings for the counts, in its words and order.
export function checkWarnings(counts, improper) {
  const warnings = [];
  if (improper > 0) warnings.push(`WARNING: ${plural(improper, "line is", "lines are")} improperly formatted`);
  const unread = counts.missing + counts.unreadable;
  if (unread > 0) warnings.push(`WARNING: ${plural(unread, "listed file", "listed files")} could not be read`);
  if (counts.FAILED > 0) {
    warnings.push(`WARNING: ${plural(counts.FAILED, "computed checksum", "computed checksums")} did NOT match`);
  }
  const skipped = counts["not calculated"];
  if (skipped > 0) warnings.push(`WARNING: ${plural(skipped, "listed file was", "listed files were")} not calculated (stopped)`);
  return warnings;
}

// "2,998 OK, 1 FAILED, 1 missing", the failures named only when there are any.
export function checkSummary(counts) {
  const parts = [`${counts.OK.toLocaleString("en-US")} OK`];
  for (const outcome of ORDER.slice(0, 4)) {
    if (counts[outcome] > 0) parts.push(`${counts[outcome].toLocaleString("en-US")} ${outcome}`);
  }
  if (counts.checking > 0) parts.push(`${counts.checking.toLocaleString("en-US")} to go`);
  return parts.join(", ");
}

export class CheckView {
  // view: the elements of the check; folderShown() gives the bytes of the folder the browser shows, or null.
  constructor(view, { folderShown }) {
    this.view = view;
    this.folderShown = folderShown;
    this.list = null;
    this.items = [];
    // The next item to start, and the items whose tasks run: a long list is not searched at every change.
    this.next = 0;
    this.active = new Set();
    this.renderPending = false;
    view.start.addEventListener("click", () => this.check());
    view.stop.addEventListener("click", () => this.stop());
    view.save.addEventListener("click", () => this.saveReport());
    view.choose.addEventListener("change", () => {
      if (view.choose.files.length > 0) this.loadDropped(view.choose.files[0]);
    });
    // A list dropped anywhere on the page is taken, not opened by the browser in place of the page.
    document.addEventListener("dragover", (event) => {
      if (event.dataTransfer?.types.includes("Files")) event.preventDefault();
    });
    document.addEventListener("drop", (event) => {
      const file = event.dataTransfer?.files[0];
      if (!file) return;
      event.preventDefault();
      this.loadDropped(file);
    });
  }

  // A list on the share: read through the server, its names relative to its own folder.
  async loadFromShare(file) {
    const raw = typeof file.pathBytes === "string" ? atob(file.pathBytes) : utf8Bytes(file.path);
    const cut = raw.lastIndexOf("/");
    this.showLoading(showBytes(raw));
    try {
      const data = await browseApi.read(file.path, file.pathBytes);
      this.load({ name: raw.slice(cut + 1), folder: raw.slice(0, cut), content: atob(String(data.content ?? "")) });
    } catch (error) {
      this.showLoadFailure(`${showBytes(raw)} could not be read: ${describeFailure(error)}`);
    }
  }

  // A list from the computer: its names are looked up in the folder shown when Check is pressed.
  async loadDropped(file) {
    this.showLoading(file.name);
    if (file.size > DROPPED_LIMIT_BYTES) {
      this.showLoadFailure(`${file.name} is larger than 64 MiB: that is no checksum list this page reads.`);
      return;
    }
    try {
      const content = byteString(new Uint8Array(await file.arrayBuffer()));
      this.load({ name: utf8Bytes(file.name), folder: null, content });
    } catch (error) {
      this.showLoadFailure(`${file.name} could not be read: ${error.message}`);
    }
  }

  showLoading(name) {
    this.view.section.hidden = false;
    this.view.listInfo.textContent = `Reading ${name}…`;
    this.view.start.hidden = true;
  }

  showLoadFailure(text) {
    this.list = null;
    this.view.listInfo.textContent = text;
  }

  load(list) {
    if (this.items.some((item) => item.task && !item.task.finished)) this.stop();
    this.list = { ...list, ...parseChecksumList(list.content) };
    this.items = [];
    const { entries, improper } = this.list;
    const where = list.folder === null ? "in the folder shown above" : `in ${showBytes(list.folder)}`;
    const parts = [plural(entries.length, "file", "files")];
    if (improper > 0) parts.push(plural(improper, "line improperly formatted", "lines improperly formatted"));
    this.view.listInfo.textContent = `${showBytes(list.name)} lists ${parts.join(", ")}, looked up ${where}.`;
    this.view.start.hidden = false;
    this.view.start.disabled = entries.length === 0;
    this.render();
    this.view.section.scrollIntoView({ block: "nearest" });
    this.view.start.focus();
  }

  // The folder the list's names are relative to, as bytes; null when a dropped list has none yet.
  listFolder() {
    return this.list.folder ?? this.folderShown();
  }

  check() {
    if (this.list === null) return;
    const folder = this.listFolder();
    if (folder === null) {
      this.view.summary.textContent = "Open the folder that the list's files are in, above, then press Check.";
      return;
    }
    this.items = this.list.entries.map((entry) => ({
      ...entry,
      path: listedPath(folder, entry.name),
      task: null,
      stopped: false,
    }));
    this.next = 0;
    this.active.clear();
    this.view.start.disabled = true;
    this.startMore();
    this.render();
  }

  startMore() {
    for (const item of this.active) if (item.task.finished) this.active.delete(item);
    while (this.active.size < PARALLEL_FILES && this.next < this.items.length) {
      const item = this.items[this.next];
      this.next += 1;
      if (item.stopped) continue;
      this.active.add(item);
      item.task = new Task(
        { ...pathFields(item.path), size: null, batch: "check" },
        { api: md5Api, storage: UNSAVED, onChange: () => this.changed() },
      );
      item.task.begin();
    }
  }

  changed() {
    this.startMore();
    this.scheduleRender();
  }

  stop() {
    for (const item of this.items) {
      if (item.task === null) item.stopped = true;
      else item.task.stop();
    }
    this.render();
  }

  scheduleRender() {
    if (this.renderPending) return;
    this.renderPending = true;
    setTimeout(() => {
      this.renderPending = false;
      this.render();
    }, RENDER_PAUSE_MS);
  }

  counts() {
    const counts = Object.fromEntries(ORDER.map((outcome) => [outcome, 0]));
    for (const item of this.items) counts[verdict(item)] += 1;
    return counts;
  }

  render() {
    const { view } = this;
    const started = this.items.length > 0;
    const counts = this.counts();
    const running = counts.checking > 0;
    view.stop.hidden = !running;
    view.save.hidden = !started || running;
    view.start.disabled = this.list === null || this.list.entries.length === 0 || running;
    view.summary.className = "check-summary";
    if (!started) {
      view.summary.textContent = "";
      view.warnings.replaceChildren();
      view.table.hidden = true;
      return;
    }
    const bad = counts.FAILED + counts.missing + counts.unreadable + counts["not calculated"];
    view.summary.classList.add(running ? "check-running" : bad > 0 || this.list.improper > 0 ? "check-bad" : "check-good");
    const summary = `${running ? "Checking" : "Checked"} ${showBytes(this.list.name)}: ${checkSummary(counts)}`;
    if (view.summary.textContent !== summary) view.summary.textContent = summary;
    const warnings = running ? [] : this.warnings(counts);
    view.warnings.replaceChildren(...warnings.map((warning) => element("li", "", warning)));
    view.table.hidden = false;
    const rows = this.shownRows(running);
    view.body.replaceChildren(
      ...rows.map(({ item, outcome }) => {
        const line = element("tr", `check-${outcome.replace(" ", "-")}`);
        const name = element("td", "path name");
        fillName(name, item.name);
        line.append(name, element("td", "check-outcome", outcome));
        line.append(element("td", "outcome", detail(item, outcome)));
        return line;
      }),
    );
  }

  // Every row once the check has ended; while it runs, those that need a look, those being
  // calculated and the last OK ones, so that a list of thousands stays quick to draw.
  shownRows(running) {
    let rows = this.items.map((item, index) => ({ item, index, outcome: verdict(item) }));
    if (running) {
      rows = rows.filter(({ item, outcome }) => outcome !== "checking" || this.active.has(item));
      const ok = rows.filter(({ outcome }) => outcome === "OK");
      const dropped = new Set(ok.slice(0, Math.max(0, ok.length - OK_ROWS_WHILE_RUNNING)));
      rows = rows.filter((row) => !dropped.has(row));
    }
    return rows.sort((a, b) => ORDER.indexOf(a.outcome) - ORDER.indexOf(b.outcome) || a.index - b.index);
  }

  warnings(counts) {
    if (this.list.entries.length === 0) return ["no properly formatted checksum lines found"];
    return checkWarnings(counts, this.list.improper);
  }

  // md5sum -c's lines, in the list's order, then its warnings; names as the list has them.
  report() {
    const words = { OK: "OK", FAILED: "FAILED", missing: "FAILED open or read", unreadable: "FAILED open or read" };
    const lines = this.items.map((item) => {
      const outcome = verdict(item);
      return `${reportedName(item.name)}: ${words[outcome] ?? "not calculated (stopped)"}\n`;
    });
    return `${lines.join("")}${this.warnings(this.counts()).map((warning) => `${warning}\n`).join("")}`;
  }

  saveReport() {
    const name = `${this.list.name.replace(/\.[^.]*$/, "")}-check.txt`;
    const link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob([rawBytes(this.report())], { type: "application/octet-stream" }));
    link.download = new TextDecoder().decode(rawBytes(name));
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10_000);
    this.view.saveStatus.textContent = `Saved ${link.download}.`;
  }
}
