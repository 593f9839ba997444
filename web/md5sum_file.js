// The text of a .md5 file as md5sum writes it, so that `md5sum -c` reads it back.
// Names are byte strings (one character per byte): a name that is not UTF-8 is written as its bytes.

// md5sum marks a line whose name holds a backslash, a line feed or a carriage return with a leading
// backslash, and escapes those three.
export function md5sumName(name) {
  if (!/[\\\n\r]/.test(name)) return name;
  return `\\${name.replace(/\\/g, "\\\\").replace(/\n/g, "\\n").replace(/\r/g, "\\r")}`;
}

function line({ digest, name }) {
  const escaped = md5sumName(name);
  return escaped === name ? `${digest}  ${name}\n` : `\\${digest}  ${escaped.slice(1)}\n`;
}

export function md5sumFile(lines) {
  return lines.map(line).join("");
}
