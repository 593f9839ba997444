// The text of a .md5 file as md5sum writes it, so that `md5sum -c` reads it back.

// md5sum marks a line whose name holds a backslash or a line break with a leading backslash.
function line({ digest, name }) {
  if (!/[\\\n]/.test(name)) return `${digest}  ${name}\n`;
  return `\\${digest}  ${name.replace(/\\/g, "\\\\").replace(/\n/g, "\\n")}\n`;
}

export function md5sumFile(lines) {
  return lines.map(line).join("");
}
