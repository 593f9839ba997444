// Reads a checksum list as `md5sum -c` does: md5sum's text and binary lines, escaped names, BSD lines.
// The list is a byte string (one character per byte), so that names that are not UTF-8 stay whole.

const DIGEST_DIGITS = 32;
// The shortest md5sum line: the digest, a blank and a name of one byte.
const SHORTEST_LINE = DIGEST_DIGITS + 2;
const HEX = /^[0-9a-fA-F]{32}$/;

const isBlank = (character) => character === " " || character === "\t";

// md5sum reads a name that is not escaped up to its first NUL byte, as a C string.
const upToNul = (name) => (name.includes("\0") ? name.slice(0, name.indexOf("\0")) : name);

// md5sum escapes a backslash, a line feed and a carriage return; any other escape, or a NUL byte, spoils the line.
function unescapeName(name) {
  if (name.includes("\0")) return null;
  let plain = "";
  for (let at = 0; at < name.length; at += 1) {
    if (name[at] !== "\\") {
      plain += name[at];
      continue;
    }
    const escaped = { "\\": "\\", n: "\n", r: "\r" }[name[at + 1]];
    if (escaped === undefined) return null;
    plain += escaped;
    at += 1;
  }
  return plain;
}

// "MD5 (name) = digest", from just after the parenthesis: the name ends at the line's last ")".
function bsdLine(rest, escaped) {
  const close = rest.lastIndexOf(")");
  if (close < 0) return null;
  const name = escaped ? unescapeName(rest.slice(0, close)) : upToNul(rest.slice(0, close));
  if (name === null) return null;
  let at = close + 1;
  while (isBlank(rest[at])) at += 1;
  if (rest[at] !== "=") return null;
  at += 1;
  while (isBlank(rest[at])) at += 1;
  const digest = upToNul(rest.slice(at));
  return HEX.test(digest) ? { digest: digest.toLowerCase(), name } : null;
}

// One line without its line end: {digest, name}, or null when it is improperly formatted.
// state.reversed: whether the list's first md5sum line had a single blank ("digest name", as BSD's
// `md5 -r` writes), which md5sum then expects of every line; null before the first.
function parseLine(line, state) {
  let at = 0;
  while (isBlank(line[at])) at += 1;
  const escaped = line[at] === "\\";
  if (escaped) at += 1;
  if (line.startsWith("MD5", at)) {
    at += 3;
    if (line[at] === " ") at += 1;
    return line[at] === "(" ? bsdLine(line.slice(at + 1), escaped) : null;
  }
  if (line.length - at < SHORTEST_LINE + (line[at] === "\\" ? 1 : 0)) return null;
  const digest = line.slice(at, at + DIGEST_DIGITS);
  at += DIGEST_DIGITS;
  if (!isBlank(line[at]) || !HEX.test(digest)) return null;
  at += 1;
  if (line.length - at === 1 || (line[at] !== " " && line[at] !== "*")) {
    if (state.reversed === false) return null;
    state.reversed = true;
  } else if (state.reversed !== true) {
    state.reversed = false;
    at += 1;
  }
  const name = escaped ? unescapeName(line.slice(at)) : upToNul(line.slice(at));
  return name === null ? null : { digest: digest.toLowerCase(), name };
}

// {entries: [{line, digest, name}], improper}: the listed files with their line numbers, and how many
// lines are improperly formatted. Empty lines and comments (a "#" first) are skipped, as md5sum does.
export function parseChecksumList(raw) {
  const lines = raw.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  const state = { reversed: null };
  const entries = [];
  let improper = 0;
  lines.forEach((text, index) => {
    const line = text.endsWith("\r") ? text.slice(0, -1) : text;
    if (line === "" || line.startsWith("#")) return;
    const entry = parseLine(line, state);
    if (entry === null) improper += 1;
    else entries.push({ line: index + 1, ...entry });
  });
  return { entries, improper };
}

// Whether a file's name says it is a checksum list.
export const isChecksumList = (name) => /\.md5(sums?)?$/i.test(name) || /^md5sums?(\.txt)?$/i.test(name);

// Where a listed name is, by the list's folder (a byte string): a relative name inside it, an
// absolute name as a path of the shares (/SHARE/REST), for md5sum's absolute names have no meaning here.
export function listedPath(folder, name) {
  if (name.startsWith("/")) return name;
  return `${folder}/${name.replace(/^(\.\/)+/, "")}`;
}

// A name as `md5sum -c` reports it: escaped, with a leading backslash, only when it holds a line feed;
// then its backslashes, line feeds and carriage returns are escaped.
export function reportedName(name) {
  if (!name.includes("\n")) return name;
  return `\\${name.replace(/\\/g, "\\\\").replace(/\n/g, "\\n").replace(/\r/g, "\\r")}`;
}
