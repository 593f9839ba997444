// Reads an expected digest as people paste it: bare hex, hex in pairs with colons, "MD5: hex",
// "Checksum (MD5): hex", md5sum lines or BSD lines.

const HEX = /^[0-9a-f]{32}$/i;
// "d4:1d:8c:…", as some tools print a digest.
const HEX_PAIRS = /^(?:[0-9a-f]{2}:){15}[0-9a-f]{2}$/i;
// "MD5: digest" and "Checksum (MD5): digest", as file properties dialogs show it.
const LABELLED = /^(?:MD5|Checksum\s*\(MD5\))\s*:\s*(.+)$/i;
// A digest of another algorithm, bare or at the start of a line of its own *sum tool.
const OTHER_DIGEST = /^(?:[A-Z0-9-]+\s*(?:\(.*\))?\s*[:=]\s*)?\\?([0-9a-f:]+)(?:\s+\*?.+)?$/i;
const OTHER_ALGORITHMS = { 40: "SHA-1", 56: "SHA-224", 64: "SHA-256", 96: "SHA-384", 128: "SHA-512" };
// "digest  name", "digest *name" (binary mode), "digest name" (md5 -r), a leading backslash when the
// name holds escapes. One blank, then one mode mark at most: "digest  *a" is the file "*a", as md5sum reads it.
const MD5SUM_LINE = /^(\\?)([0-9a-f]{32})[ \t][ *]?(.+)$/i;
// "MD5 (name) = digest"
const BSD_LINE = /^(\\?)MD5\s*\((.*)\)\s*=\s*([0-9a-f]{32})$/i;

export const NOT_A_DIGEST =
  "This is not an MD5 digest: paste its 32 hex digits, an md5sum line (digest  name) or a BSD line (MD5 (name) = digest).";

// md5sum writes "\\" and "\n" in names that hold a backslash or a line break.
function unescapeName(name) {
  return name.replace(/\\(\\|n)/g, (_, escaped) => (escaped === "n" ? "\n" : "\\"));
}

// The 32 digits of bare hex, in groups or in pairs with colons; null for anything else.
function bareDigest(text) {
  const compact = text.replace(/\s+/g, "");
  if (HEX.test(compact)) return compact.toLowerCase();
  if (HEX_PAIRS.test(compact)) return compact.replace(/:/g, "").toLowerCase();
  return null;
}

function parseLine(line) {
  const bare = bareDigest(line);
  if (bare !== null) return { digest: bare, name: null };
  const labelled = LABELLED.exec(line);
  if (labelled && bareDigest(labelled[1]) !== null) return { digest: bareDigest(labelled[1]), name: null };
  const bsd = BSD_LINE.exec(line);
  if (bsd) return { digest: bsd[3].toLowerCase(), name: bsd[1] ? unescapeName(bsd[2]) : bsd[2] };
  const md5sum = MD5SUM_LINE.exec(line);
  if (md5sum) return { digest: md5sum[2].toLowerCase(), name: md5sum[1] ? unescapeName(md5sum[3]) : md5sum[3] };
  return null;
}

// A line's name matches the chosen path when it is that path, or a tail of it at a "/".
function nameMatches(name, chosenPath) {
  const relative = name.replace(/^(\.\/)+/, "");
  return relative !== "" && (chosenPath === relative || chosenPath.endsWith(`/${relative}`));
}

// What to say of lines that hold a digest of another length, as a SHA-256 digest; null when none does.
function otherAlgorithm(lines) {
  for (const line of lines) {
    const digits = OTHER_DIGEST.exec(line)?.[1].replace(/:/g, "");
    const algorithm = digits && /^[0-9a-f]+$/i.test(digits) ? OTHER_ALGORITHMS[digits.length] : undefined;
    if (algorithm) return `This looks like a ${algorithm} digest (${digits.length} hex digits); this page computes MD5.`;
  }
  return null;
}

// {digest} of the text for the file at chosenPath, {error} when there is none, {} for blank text.
export function expectedDigest(text, chosenPath) {
  const lines = text.split(/\r?\n/).map((line) => line.trim()).filter((line) => line !== "");
  if (lines.length === 0) return {};
  const entries = lines.map(parseLine);
  if (entries.some((entry) => entry === null)) return { error: otherAlgorithm(lines) ?? NOT_A_DIGEST };
  if (entries.length === 1) return { digest: entries[0].digest };
  const matching = entries.filter((entry) => entry.name !== null && nameMatches(entry.name, chosenPath));
  if (matching.length === 0) return { error: `None of these lines is for ${chosenPath}.` };
  const digests = new Set(matching.map((entry) => entry.digest));
  if (digests.size > 1) return { error: `The lines for ${chosenPath} name different digests.` };
  return { digest: matching[0].digest };
}
