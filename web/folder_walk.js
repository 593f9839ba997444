// The files in a folder, or under it, read through the browse API's folder in pages. Folders are
// asked for by their bytes, so that one whose name is not UTF-8 is walked too.
import { entryBytes, pathFields } from "./display_name.js";

// Entries per folder request: the most the browse API answers is 5000.
const WALK_PAGE_SIZE = 1_000;

// {files, unreadable}: every file {name, path, pathBytes, size} in the folder whose bytes are raw,
// and with below, in the folders under it too; the bytes of the folders under it that could not be
// read. The folder itself failing throws. Each folder is read once by its resolved path, so symlinks
// that lead back cannot loop the walk. onCount(files so far) follows a long walk; isCancelled() ends
// it early, answering null.
export async function walkFiles(browseApi, raw, { below = false, onCount = () => {}, isCancelled = () => false } = {}) {
  const files = [];
  const unreadable = [];
  const seen = new Set();
  const folders = [raw];
  while (folders.length > 0) {
    const folder = folders.pop();
    const { path, pathBytes } = pathFields(folder);
    for (let offset = 0; ; offset += WALK_PAGE_SIZE) {
      let data;
      try {
        data = await browseApi.folder(path, offset, WALK_PAGE_SIZE, pathBytes);
      } catch (error) {
        if (folder === raw || isCancelled()) throw error;
        unreadable.push(folder);
        break;
      }
      if (isCancelled()) return null;
      const resolved = typeof data.path === "string" ? entryBytes(data) : folder;
      if (offset === 0) {
        if (seen.has(resolved)) break;
        seen.add(resolved);
      }
      const entries = Array.isArray(data.entries) ? data.entries : [];
      for (const entry of entries) {
        const entryRaw = entryBytes(entry);
        if (entry.type === "file") {
          const size = Number.isFinite(entry.size) ? entry.size : null;
          files.push({ name: String(entry.name ?? ""), ...pathFields(entryRaw), size });
        } else if (below && entry.type === "folder") {
          folders.push(entryRaw);
        }
      }
      onCount(files.length);
      const total = Number.isInteger(data.total) ? data.total : 0;
      if (entries.length === 0 || offset + entries.length >= total) break;
    }
  }
  return { files, unreadable };
}

// The entry of the file at path in its folder's listing, or null: the folder is read in pages until
// the name comes.
export async function findEntry(browseApi, path) {
  const cut = path.lastIndexOf("/");
  const name = path.slice(cut + 1);
  if (cut <= 0 || name === "") return null;
  for (let offset = 0; ; offset += WALK_PAGE_SIZE) {
    const data = await browseApi.folder(path.slice(0, cut), offset, WALK_PAGE_SIZE);
    const entries = Array.isArray(data.entries) ? data.entries : [];
    const found = entries.find((entry) => entry.name === name);
    if (found) return found;
    const total = Number.isInteger(data.total) ? data.total : 0;
    if (entries.length === 0 || offset + entries.length >= total) return null;
  }
}
