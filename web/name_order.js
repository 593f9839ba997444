// Names in the order people expect: by the reader's language, numbers by their value ("file 9"
// before "file 10"); names that compare equal so (other forms of the same letters) by their UTF-8
// bytes, so that the order is the same on every load.
import { entryBytes } from "./display_name.js";

const collator = new Intl.Collator(undefined, { numeric: true });
const utf8 = new TextEncoder();

function byBytes(a, b) {
  const left = utf8.encode(a);
  const right = utf8.encode(b);
  const shorter = Math.min(left.length, right.length);
  for (let index = 0; index < shorter; index += 1) {
    if (left[index] !== right[index]) return left[index] - right[index];
  }
  return left.length - right.length;
}

export function byName(a, b) {
  return collator.compare(a, b) || byBytes(a, b);
}

// A folder's entries: folders first, as the server lists them, then by name; two names whose text
// is the same (bytes that are not UTF-8 read as U+FFFD) by their bytes.
export function entryOrder(a, b) {
  const typed = (b.type === "folder") - (a.type === "folder");
  if (typed !== 0) return typed;
  const named = byName(String(a.name ?? ""), String(b.name ?? ""));
  if (named !== 0) return named;
  const [left, right] = [entryBytes(a), entryBytes(b)];
  return left < right ? -1 : left > right ? 1 : 0;
}
