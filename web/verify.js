// Reads an expected digest as people paste it: bare hex, md5sum lines or BSD lines.

const HEX = /^[0-9a-f]{32}$/i;
// "digest  name", "digest *name" (binary mode), a leading backslash when the name holds escapes.
const MD5SUM_LINE = /^(\\?)([0-9a-f]{32})\s+\*?(.+)$/i;
// "MD5 (name) = digest"
const BSD_LINE = /^(\\?)MD5\s*\((.*)\)\s*=\s*([0-9a-f]{32})$/i;

export const NOT_A_DIGEST =
  "This is not an MD5 digest: paste its 32 hex digits, an md5sum line (digest  name) or a BSD line (MD5 (name) = digest).";

// md5sum writes "\\" and "\n" in names that hold a backslash or a line break.
function unescapeName(name) {
  return name.replace(/\\(\\|n)/g, (_, escaped) => (escaped === "n" ? "\n" : "\\"));
}

function parseLine(line) {
  const compact = line.replace(/\s+/g, "");
  if (HEX.test(compact)) return { digest: compact.toLowerCase(), name: null };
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

// {digest} of the text for the file at chosenPath, {error} when there is none, {} for blank text.
export function expectedDigest(text, chosenPath) {
  const lines = text.split(/\r?\n/).map((line) => line.trim()).filter((line) => line !== "");
  if (lines.length === 0) return {};
  const entries = lines.map(parseLine);
  if (entries.some((entry) => entry === null)) return { error: NOT_A_DIGEST };
  if (entries.length === 1) return { digest: entries[0].digest };
  const matching = entries.filter((entry) => entry.name !== null && nameMatches(entry.name, chosenPath));
  if (matching.length === 0) return { error: `None of these lines is for ${chosenPath}.` };
  const digests = new Set(matching.map((entry) => entry.digest));
  if (digests.size > 1) return { error: `The lines for ${chosenPath} name different digests.` };
  return { digest: matching[0].digest };
}
