// The browser of the user's shares and folders: breadcrumbs, pages of entries, files to select.
// Keys in the list: arrows, Home and End move, Enter opens a folder or calculates a file's MD5,
// Space ticks a file or a folder (every file under it), Backspace goes up a folder.
import { browseApi } from "./api.js";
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

function parentOf(path) {
  const cut = path.lastIndexOf("/");
  return cut <= 0 ? null : path.slice(0, cut);
}

// A reload of the tab opens the folder it showed last.
const FOLDER_KEY = "zuvo-md5-folder";

function rememberFolder(path) {
  try {
    if (path === null) sessionStorage.removeItem(FOLDER_KEY);
    else sessionStorage.setItem(FOLDER_KEY, path);
  } catch {
    // without storage a reload starts at the shares
  }
}

function rememberedFolder() {
  try {
    return sessionStorage.getItem(FOLDER_KEY);
  } catch {
    return null;
  }
}

export class FileBrowser {
  // view: the elements of the browser; onFile(entry) calculates one file; onSelection(files, {counting,
  // unreadable}) follows the selection, with the folders still being walked and those that could not be.
  constructor(view, { onFile, onSelection }) {
    this.view = view;
    this.onFile = onFile;
    this.onSelection = onSelection;
    this.shares = null;
    this.folder = null;
    this.offset = 0;
    this.selected = new Map();
    // Ticked folders by path: {files, unreadable}, files null while the folder is walked.
    this.folderPicks = new Map();
    // The sorted entries of the folder shown, {path, resolved, entries}, for its other pages.
    this.listing = null;
    this.loading = 0;
    view.list.addEventListener("keydown", (event) => this.onKey(event));
    // The entry last focused is the one Tab comes back to.
    view.list.addEventListener("focusin", (event) => {
      if (!event.target.matches("[data-target]")) return;
      for (const target of this.targets()) target.tabIndex = target === event.target ? 0 : -1;
    });
    view.previous.addEventListener("click", () => this.openFolder(this.folder, this.offset - PAGE_SIZE, true));
    view.next.addEventListener("click", () => this.openFolder(this.folder, this.offset + PAGE_SIZE, true));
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
    this.offset = 0;
    rememberFolder(null);
    this.renderCrumbs();
    this.showStatus(this.shares.length === 0 ? "You may list no share." : "");
    const entries = this.shares.map((share) => ({ name: share.name, path: `/${share.name}`, type: "folder" }));
    this.renderEntries(entries, focusList, focusPath);
    this.renderPager(0, entries.length);
    this.view.selectAll.hidden = true;
  }

  async openFolder(path, offset = 0, focusList = false, focusPath = null) {
    const ticket = ++this.loading;
    this.showStatus(`Opening ${path}…`);
    let data;
    try {
      data = await this.listPage(path, Math.max(0, offset));
    } catch (error) {
      if (ticket !== this.loading) return false;
      this.showStatus(`${path} could not be opened: ${describeFailure(error)}`, true);
      return false;
    }
    if (ticket !== this.loading) return false;
    this.folder = typeof data.path === "string" ? data.path : path;
    this.offset = Math.max(0, offset);
    rememberFolder(this.folder);
    this.renderCrumbs();
    const entries = Array.isArray(data.entries) ? data.entries : [];
    const total = Number.isInteger(data.total) ? data.total : entries.length;
    this.showStatus(total === 0 ? "This folder is empty." : "");
    this.renderEntries(entries, focusList, focusPath);
    this.renderPager(this.offset, total);
    this.view.selectAll.hidden = !entries.some((entry) => entry.type === "file") && total <= PAGE_SIZE;
    return true;
  }

  // One page of the folder: from its sorted entries where it has few enough, else from the server.
  async listPage(path, offset) {
    const kept = this.listing;
    if (offset > 0 && kept !== null && (kept.path === path || kept.resolved === path)) {
      return { path: kept.resolved, total: kept.entries.length, entries: kept.entries.slice(offset, offset + PAGE_SIZE) };
    }
    this.listing = null;
    if (offset > 0) return browseApi.folder(path, offset, PAGE_SIZE);
    const data = await browseApi.folder(path, 0, SORTED_FOLDER_MOST);
    const entries = Array.isArray(data.entries) ? data.entries : [];
    const total = Number.isInteger(data.total) ? data.total : entries.length;
    if (total > entries.length) return { ...data, entries: entries.slice(0, PAGE_SIZE) };
    const resolved = typeof data.path === "string" ? data.path : path;
    this.listing = { path, resolved, entries: entries.toSorted(entryOrder) };
    return { path: resolved, total, entries: this.listing.entries.slice(0, PAGE_SIZE) };
  }

  renderCrumbs() {
    const crumbs = [{ label: "Shares", path: null }];
    if (this.folder !== null) {
      let path = "";
      for (const name of this.folder.split("/").filter(Boolean)) {
        path += `/${name}`;
        crumbs.push({ label: name, path });
      }
    }
    this.view.crumbs.replaceChildren(
      ...crumbs.map((crumb, index) => {
        const item = element("li");
        if (index === crumbs.length - 1) {
          const here = element("span", "crumb-here", crumb.label);
          here.setAttribute("aria-current", "location");
          item.append(here);
        } else {
          const link = element("button", "crumb", crumb.label);
          link.type = "button";
          link.addEventListener("click", () =>
            crumb.path === null ? this.showShares(true) : this.openFolder(crumb.path, 0, true),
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
    const name = String(entry.name ?? "");
    const path = String(entry.path ?? "");
    const row = element("li", `entry entry-${entry.type}`);
    const size = element("span", "entry-size");
    if (entry.type === "folder") {
      const open = element("button", "entry-name", `${name}/`);
      open.type = "button";
      open.dataset.target = "";
      open.dataset.path = path;
      open.setAttribute("aria-label", `Folder ${name}`);
      open.addEventListener("click", () => this.openFolder(path, 0, true));
      // Shares are opened, not ticked: a whole share is one folder tick away.
      if (this.folder === null) {
        row.append(element("span", "entry-mark", ""), open, size);
        return row;
      }
      const pick = element("input", "folder-pick");
      pick.type = "checkbox";
      pick.tabIndex = -1;
      pick.checked = this.folderPicks.has(path);
      pick.setAttribute("aria-label", `Every file under ${name}`);
      pick.addEventListener("change", () => this.selectFolder(path, pick.checked));
      open.addEventListener("keydown", (event) => {
        if (event.key !== " ") return;
        event.preventDefault();
        pick.checked = !pick.checked;
        this.selectFolder(path, pick.checked);
      });
      row.append(pick, open, size);
      return row;
    }
    if (entry.type !== "file") {
      const label = element("span", "entry-name", name);
      label.dataset.target = "";
      label.setAttribute("aria-label", `${name}, not a regular file`);
      size.textContent = "not a regular file";
      row.append(element("span", "entry-mark", ""), label, size);
      return row;
    }
    const file = { name, path, size: Number.isFinite(entry.size) ? entry.size : null };
    size.textContent = file.size === null ? "" : formatBytes(file.size);
    const pick = element("input", "entry-pick");
    pick.type = "checkbox";
    pick.dataset.target = "";
    pick.checked = this.selected.has(path);
    pick.setAttribute("aria-label", `${name}, ${size.textContent}`);
    pick.addEventListener("change", () => this.select(file, pick.checked));
    const calculate = element("button", "entry-name", name);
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
    const left = this.folder;
    const parent = parentOf(left);
    if (parent === null) this.showShares(true, left);
    else this.openFolder(parent, 0, true, left);
  }

  select(file, selected) {
    if (selected) this.selected.set(file.path, file);
    else this.selected.delete(file.path);
    this.selectionChanged();
  }

  // The ticked files and the files of the ticked folders, each once.
  selectionChanged() {
    const files = new Map(this.selected);
    let counting = 0;
    let unreadable = 0;
    for (const pick of this.folderPicks.values()) {
      if (pick.files === null) counting += pick.count;
      else for (const file of pick.files) files.set(file.path, file);
      unreadable += pick.unreadable.length;
    }
    this.onSelection([...files.values()], { counting, unreadable });
  }

  async walkInto(path, below, onFiles) {
    const pick = { files: null, count: 0, unreadable: [] };
    if (below) this.folderPicks.set(path, pick);
    this.selectionChanged();
    let walked;
    try {
      walked = await walkFiles(browseApi, path, {
        below,
        onCount: (count) => {
          pick.count = count;
          this.selectionChanged();
        },
        isCancelled: () => below && this.folderPicks.get(path) !== pick,
      });
    } catch (error) {
      if (below && this.folderPicks.get(path) === pick) this.folderPicks.delete(path);
      this.showStatus(`The files of ${path} could not be listed: ${describeFailure(error)}`, true);
      this.selectionChanged();
      return;
    }
    if (walked === null) return;
    pick.files = walked.files;
    pick.unreadable = walked.unreadable;
    onFiles(walked.files);
    this.selectionChanged();
  }

  // A ticked folder brings every file under it, however deep and however many pages.
  selectFolder(path, selected) {
    if (!selected) {
      this.folderPicks.delete(path);
      this.selectionChanged();
      return;
    }
    this.walkInto(path, true, () => {});
  }

  // Every file of the folder shown, on all its pages, not those of its folders.
  selectAllHere() {
    if (this.folder === null) return;
    this.walkInto(this.folder, false, (files) => {
      for (const file of files) this.selected.set(file.path, file);
      for (const pick of this.view.list.querySelectorAll(".entry-pick")) pick.checked = true;
    });
  }

  clearSelection() {
    this.selected.clear();
    this.folderPicks.clear();
    for (const pick of this.view.list.querySelectorAll(".entry-pick, .folder-pick")) pick.checked = false;
    this.selectionChanged();
  }

  // The folder this tab showed last, or the shares; the shares are loaded either way, for typed paths.
  async showFirst() {
    const folder = rememberedFolder();
    if ((await this.loadShares()) === null || folder === null || !(await this.openFolder(folder))) {
      await this.showShares();
    }
  }

  // The share of a typed path, when the user may list it; the shares are known once loaded.
  knowsShare(name) {
    return this.shares === null || this.shares.some((share) => share.name === name);
  }
}
