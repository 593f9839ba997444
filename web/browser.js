// The browser of the user's shares and folders: breadcrumbs, pages of entries, files to select.
// Keys in the list: arrows, Home and End move, Enter opens a folder or calculates a file's MD5,
// Space ticks a file or a folder (every file under it), Backspace goes up a folder.
import { browseApi } from "./api.js";
import { entryBytes, fillName, isUtf8, pathBytes, pathFields, showBytes, utf8Bytes } from "./display_name.js";
import { walkFiles } from "./folder_walk.js";
import { formatBytes } from "./format.js";
import { describeFailure } from "./messages.js";
import { byName, entryOrder } from "./name_order.js";

const PAGE_SIZE = 100;
// A folder of up to so many entries is read whole, once, and sorted for people; a bigger one comes
// page by page in the server's byte order.
const SORTED_FOLDER_MOST = 5_000;

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Paths here are byte strings, so that a folder whose name is not UTF-8 is opened by its bytes.
function parentOf(raw) {
  const cut = raw.lastIndexOf("/");
  return cut <= 0 ? null : raw.slice(0, cut);
}

// A reload of the tab opens the folder it showed last.
const FOLDER_KEY = "zuvo-md5-folder";

// Kept as the folder's bytes, so that a folder whose name is not UTF-8 is found again too.
function rememberFolder(raw) {
  try {
    if (raw === null) sessionStorage.removeItem(FOLDER_KEY);
    else sessionStorage.setItem(FOLDER_KEY, btoa(raw));
  } catch {
    // without storage a reload starts at the shares
  }
}

function rememberedFolder() {
  try {
    const saved = sessionStorage.getItem(FOLDER_KEY);
    return saved === null ? null : atob(saved);
  } catch {
    return null;
  }
}

export class FileBrowser {
  // view: the elements of the browser; onFile(entry) calculates one file; onSelection(files, {counting, reading,
  // unreadable}) follows the selection, with the folders still being walked and those that could not be.
  constructor(view, { onFile, onSelection }) {
    this.view = view;
    this.onFile = onFile;
    this.onSelection = onSelection;
    this.shares = null;
    this.folder = null;
    this.folderBytes = undefined;
    this.offset = 0;
    this.selected = new Map();
    // Ticked folders by their bytes: {files, unreadable}, files null while the folder is walked.
    this.folderPicks = new Map();
    // The walk of "Select all files here" while it reads: counted like a ticked folder, ended by Clear selection.
    this.selectAllPick = null;
    // The sorted entries of the folder shown, with its bytes as asked for and as resolved, for its other pages.
    this.listing = null;
    this.loading = 0;
    view.list.addEventListener("keydown", (event) => this.onKey(event));
    // The entry last focused is the one Tab comes back to.
    view.list.addEventListener("focusin", (event) => {
      if (!event.target.matches("[data-target]")) return;
      for (const target of this.targets()) target.tabIndex = target === event.target ? 0 : -1;
    });
    view.previous.addEventListener("click", () =>
      this.openFolder(this.folder, this.offset - PAGE_SIZE, true, this.folderBytes),
    );
    view.next.addEventListener("click", () => this.openFolder(this.folder, this.offset + PAGE_SIZE, true, this.folderBytes));
    view.selectAll.addEventListener("click", () => this.selectAllHere());
  }

  // A failure reads as an error, not as the hint text the list's other news is.
  showStatus(text, failed = false) {
    this.view.status.textContent = text;
    this.view.status.classList.toggle("hint", !failed);
    this.view.status.classList.toggle("browse-error", failed);
  }

  // The shares the user may list, or null when the server could not name them.
  async loadShares() {
    try {
      const data = await browseApi.shares();
      const shares = Array.isArray(data.shares) ? data.shares.filter((share) => typeof share?.name === "string") : [];
      this.shares = shares.toSorted((a, b) => byName(a.name, b.name));
    } catch (error) {
      this.shares = null;
      this.showStatus(`The shares could not be listed: ${describeFailure(error)}`, true);
      return null;
    }
    return this.shares;
  }

  // focusPath: the entry to focus in the list, when it is there; else the first.
  async showShares(focusList = false, focusPath = null) {
    if (this.shares === null && (await this.loadShares()) === null) return;
    this.folder = null;
    this.folderBytes = undefined;
    this.offset = 0;
    rememberFolder(null);
    this.renderCrumbs();
    this.showStatus(this.shares.length === 0 ? "You may list no share." : "");
    const entries = this.shares.map((share) => ({ name: share.name, path: `/${share.name}`, type: "folder" }));
    this.renderEntries(entries, focusList, focusPath);
    this.renderPager(0, entries.length);
    this.view.selectAll.hidden = true;
  }

  // pathBytes: the path's bytes in base64, for a path that is not UTF-8; focusPath: the bytes of the
  // entry to focus in the list.
  async openFolder(path, offset = 0, focusList = false, pathBytes = undefined, focusPath = null) {
    const ticket = ++this.loading;
    const shown = showBytes(pathBytes === undefined ? utf8Bytes(path) : atob(pathBytes));
    this.showStatus(`Opening ${shown}…`);
    let data;
    try {
      data = await this.listPage(path, Math.max(0, offset), pathBytes, ticket);
    } catch (error) {
      if (ticket !== this.loading) return false;
      this.showStatus(`${shown} could not be opened: ${describeFailure(error)}`, true);
      return false;
    }
    if (ticket !== this.loading) return false;
    this.folder = typeof data.path === "string" ? data.path : path;
    this.folderBytes = typeof data.path_bytes === "string" ? data.path_bytes : pathBytes;
    this.offset = Math.max(0, offset);
    rememberFolder(this.folderRaw());
    this.renderCrumbs();
    const entries = Array.isArray(data.entries) ? data.entries : [];
    const total = Number.isInteger(data.total) ? data.total : entries.length;
    this.showStatus(total === 0 ? "This folder is empty." : "");
    this.renderEntries(entries, focusList, focusPath);
    this.renderPager(this.offset, total);
    this.view.selectAll.hidden = !entries.some((entry) => entry.type === "file") && total <= PAGE_SIZE;
    return true;
  }

  // The bytes of the folder shown, or null for the shares.
  folderRaw() {
    if (this.folder === null) return null;
    return this.folderBytes === undefined ? utf8Bytes(this.folder) : atob(this.folderBytes);
  }

  openFolderBytes(raw, focusList = false, focusPath = null) {
    const { path, pathBytes } = pathFields(raw);
    return this.openFolder(path, 0, focusList, pathBytes, focusPath);
  }

  // One page of the folder: from its sorted entries where it has few enough, else from the server.
  // The sorted entries are kept by the folder's bytes, as asked for and as the server resolved it.
  // ticket: the opening it is for; an opening overtaken by a later one keeps no listing.
  async listPage(path, offset, pathBytes, ticket = this.loading) {
    const raw = pathBytes === undefined ? utf8Bytes(path) : atob(pathBytes);
    const kept = this.listing;
    if (offset > 0 && kept !== null && (kept.raw === raw || kept.resolvedRaw === raw)) {
      const { resolved, resolvedBytes, entries } = kept;
      const page = entries.slice(offset, offset + PAGE_SIZE);
      return { path: resolved, path_bytes: resolvedBytes, total: entries.length, entries: page };
    }
    this.listing = null;
    if (offset > 0) return browseApi.folder(path, offset, PAGE_SIZE, pathBytes);
    const data = await browseApi.folder(path, 0, SORTED_FOLDER_MOST, pathBytes);
    const entries = Array.isArray(data.entries) ? data.entries : [];
    const total = Number.isInteger(data.total) ? data.total : entries.length;
    if (total > entries.length) return { ...data, entries: entries.slice(0, PAGE_SIZE) };
    const resolved = typeof data.path === "string" ? data.path : path;
    const resolvedBytes = typeof data.path_bytes === "string" ? data.path_bytes : pathBytes;
    const resolvedRaw = entryBytes({ path: resolved, path_bytes: resolvedBytes });
    const listing = { raw, resolved, resolvedBytes, resolvedRaw, entries: entries.toSorted(entryOrder) };
    if (ticket === this.loading) this.listing = listing;
    return { path: resolved, path_bytes: resolvedBytes, total, entries: listing.entries.slice(0, PAGE_SIZE) };
  }

  renderCrumbs() {
    const crumbs = [{ label: "Shares", raw: null }];
    if (this.folder !== null) {
      let raw = "";
      for (const name of this.folderRaw().split("/").filter(Boolean)) {
        raw += `/${name}`;
        crumbs.push({ label: name, raw });
      }
    }
    this.view.crumbs.replaceChildren(
      ...crumbs.map((crumb, index) => {
        const item = element("li");
        if (index === crumbs.length - 1) {
          const here = element("span", "crumb-here name");
          fillName(here, crumb.label);
          here.setAttribute("aria-current", "location");
          item.append(here);
        } else {
          const link = element("button", "crumb name");
          fillName(link, crumb.label);
          link.type = "button";
          link.addEventListener("click", () =>
            crumb.raw === null ? this.showShares(true) : this.openFolderBytes(crumb.raw, true),
          );
          item.append(link);
        }
        return item;
      }),
    );
  }

  renderEntries(entries, focusList, focusPath = null) {
    const rows = entries.map((entry) => this.renderEntry(entry));
    this.view.list.replaceChildren(...rows);
    this.view.list.hidden = rows.length === 0;
    const targets = this.targets();
    const focused = Math.max(0, targets.findIndex((target) => target.dataset.path === focusPath));
    targets.forEach((target, index) => {
      target.tabIndex = index === focused ? 0 : -1;
    });
    if (focusList && targets.length > 0) targets[focused].focus();
  }

  renderEntry(entry) {
    const raw = entryBytes(entry);
    const nameBytes = raw.slice(raw.lastIndexOf("/") + 1);
    const name = showBytes(nameBytes);
    const row = element("li", `entry entry-${entry.type}`);
    if (!isUtf8(nameBytes)) {
      row.classList.add("entry-not-utf8");
      row.title = "This name is not valid UTF-8: each ⟨\\xNN⟩ is a byte that is not part of a character.";
    }
    const size = element("span", "entry-size");
    if (entry.type === "folder") {
      const open = element("button", "entry-name name");
      fillName(open, nameBytes, "/");
      open.type = "button";
      open.dataset.target = "";
      open.dataset.path = raw;
      open.setAttribute("aria-label", `Folder ${name}`);
      open.addEventListener("click", () => this.openFolderBytes(raw, true));
      // Shares are opened, not ticked: a whole share is one folder tick away.
      if (this.folder === null) {
        row.append(element("span", "entry-mark", ""), open, size);
        return row;
      }
      const pick = element("input", "folder-pick");
      pick.type = "checkbox";
      pick.tabIndex = -1;
      pick.checked = this.folderPicks.has(raw);
      pick.setAttribute("aria-label", `Every file under ${name}`);
      pick.addEventListener("change", () => this.selectFolder(raw, pick.checked));
      open.addEventListener("keydown", (event) => {
        if (event.key !== " ") return;
        event.preventDefault();
        pick.checked = !pick.checked;
        this.selectFolder(raw, pick.checked);
      });
      row.append(pick, open, size);
      return row;
    }
    if (entry.type !== "file") {
      const label = element("span", "entry-name name");
      fillName(label, nameBytes);
      label.dataset.target = "";
      label.setAttribute("aria-label", `${name}, not a regular file`);
      size.textContent = "not a regular file";
      row.append(element("span", "entry-mark", ""), label, size);
      return row;
    }
    const file = { name, ...pathFields(raw), size: Number.isFinite(entry.size) ? entry.size : null };
    size.textContent = file.size === null ? "" : formatBytes(file.size);
    const pick = element("input", "entry-pick");
    pick.type = "checkbox";
    pick.dataset.target = "";
    pick.checked = this.selected.has(raw);
    pick.setAttribute("aria-label", `${name}, ${size.textContent}`);
    pick.addEventListener("change", () => this.select(raw, file, pick.checked));
    const calculate = element("button", "entry-name name");
    fillName(calculate, nameBytes);
    calculate.type = "button";
    calculate.tabIndex = -1;
    calculate.title = `Calculate the MD5 of ${name}`;
    calculate.addEventListener("click", () => this.onFile(file));
    pick.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        this.onFile(file);
      }
    });
    row.append(pick, calculate, size);
    return row;
  }

  renderPager(offset, total) {
    const paged = total > PAGE_SIZE;
    this.view.pager.hidden = !paged;
    if (!paged) return;
    const last = Math.min(offset + PAGE_SIZE, total);
    this.view.pageInfo.textContent = `${offset + 1}–${last} of ${total}`;
    this.view.previous.disabled = offset === 0;
    this.view.next.disabled = last >= total;
  }

  targets() {
    return [...this.view.list.querySelectorAll("[data-target]")];
  }

  onKey(event) {
    const targets = this.targets();
    const index = targets.indexOf(document.activeElement);
    if (index < 0) return;
    let next = null;
    if (event.key === "ArrowDown") next = Math.min(index + 1, targets.length - 1);
    else if (event.key === "ArrowUp") next = Math.max(index - 1, 0);
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = targets.length - 1;
    else if (event.key === "Backspace") {
      event.preventDefault();
      this.goUp();
      return;
    }
    if (next === null) return;
    event.preventDefault();
    targets[next].focus();
  }

  // The folder left takes the focus in its parent's list.
  goUp() {
    if (this.folder === null) return;
    const left = this.folderRaw();
    const parent = parentOf(left);
    if (parent === null) this.showShares(true, left);
    else this.openFolderBytes(parent, true, left);
  }

  // Keyed by the path's bytes: two names that are not UTF-8 may read the same as text.
  select(raw, file, selected) {
    if (selected) this.selected.set(raw, file);
    else this.selected.delete(raw);
    this.selectionChanged();
  }

  // The ticked files and the files of the ticked folders, each once.
  selectionChanged() {
    const files = new Map(this.selected);
    let counting = 0;
    let reading = this.selectAllPick === null ? 0 : 1;
    let unreadable = 0;
    if (this.selectAllPick !== null) counting += this.selectAllPick.count;
    for (const pick of this.folderPicks.values()) {
      if (pick.files === null) {
        counting += pick.count;
        reading += 1;
      } else for (const file of pick.files) files.set(pathBytes(file), file);
      unreadable += pick.unreadable.length;
    }
    this.onSelection([...files.values()], { counting, reading, unreadable });
  }

  // raw: the folder's bytes.
  async walkInto(raw, below, onFiles) {
    const pick = { files: null, count: 0, unreadable: [] };
    if (below) this.folderPicks.set(raw, pick);
    else this.selectAllPick = pick;
    const cancelled = () => (below ? this.folderPicks.get(raw) !== pick : this.selectAllPick !== pick);
    const done = () => {
      if (!below && this.selectAllPick === pick) this.selectAllPick = null;
    };
    this.selectionChanged();
    let walked;
    try {
      walked = await walkFiles(browseApi, raw, {
        below,
        onCount: (count) => {
          pick.count = count;
          this.selectionChanged();
        },
        isCancelled: cancelled,
      });
    } catch (error) {
      if (cancelled()) return;
      if (below) this.folderPicks.delete(raw);
      done();
      this.showStatus(`The files of ${showBytes(raw)} could not be listed: ${describeFailure(error)}`, true);
      this.selectionChanged();
      return;
    }
    if (walked === null || cancelled()) return;
    done();
    pick.files = walked.files;
    pick.unreadable = walked.unreadable;
    onFiles(walked.files);
    this.selectionChanged();
  }

  // A ticked folder brings every file under it, however deep and however many pages.
  selectFolder(raw, selected) {
    if (!selected) {
      this.folderPicks.delete(raw);
      this.selectionChanged();
      return;
    }
    this.walkInto(raw, true, () => {});
  }

  // Every file of the folder shown, on all its pages, not those of its folders.
  selectAllHere() {
    if (this.folder === null) return;
    this.walkInto(this.folderRaw(), false, (files) => {
      for (const file of files) this.selected.set(pathBytes(file), file);
      for (const pick of this.view.list.querySelectorAll(".entry-pick")) pick.checked = true;
    });
  }

  clearSelection() {
    this.selected.clear();
    this.folderPicks.clear();
    this.selectAllPick = null;
    for (const pick of this.view.list.querySelectorAll(".entry-pick, .folder-pick")) pick.checked = false;
    this.selectionChanged();
  }

  // The folder this tab showed last, or the shares; the shares are loaded either way, for typed paths.
  async showFirst() {
    const folder = rememberedFolder();
    if ((await this.loadShares()) === null || folder === null || !(await this.openFolderBytes(folder))) {
      await this.showShares();
    }
  }

  // The share of a typed path, when the user may list it; the shares are known once loaded.
  knowsShare(name) {
    return this.shares === null || this.shares.some((share) => share.name === name);
  }
}
