// Names in the order people expect: by the reader's language, numbers by their value ("file 9"
// before "file 10"); names that compare equal so (other forms of the same letters) by their UTF-8
// bytes, so that the order is the same on every load.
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

// A folder's entries: folders first, as the server lists them, then by name.
export function entryOrder(a, b) {
  return (b.type === "folder") - (a.type === "folder") || byName(String(a.name ?? ""), String(b.name ?? ""));
}
