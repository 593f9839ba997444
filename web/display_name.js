// Names as their bytes are, and as the page shows them: every byte that is not part of a UTF-8
// character, and every character that cannot be seen or that turns the text around, as a visible escape.
// A path's bytes travel as a byte string: one character of code 0 to 255 per byte.

// Controls, soft hyphen, bidirectional marks and overrides, zero-width and other invisible characters,
// line separators, lone surrogates, and U+FFFD itself, which would pass for the mark of a bad byte.
const INVISIBLE =
  /[\u0000-\u001f\u007f-\u009f\u00ad\u034f\u061c\u115f\u1160\u180e\u200b-\u200f\u2028-\u202e\u2060-\u2064\u2066-\u206f\u3164\ufe00-\ufe0f\ufeff\ufff9-\ufffb\ufffd\ud800-\udfff\p{Default_Ignorable_Code_Point}]/gu;

const hex = (value, digits) => value.toString(16).toUpperCase().padStart(digits, "0");

export const escapeCharacter = (character) => `⟨U+${hex(character.codePointAt(0), 4)}⟩`;
export const escapeByte = (byte) => `⟨\\x${hex(byte, 2)}⟩`;

// The second byte's range by the first byte, as Unicode's table of well-formed sequences has it:
// no overlong forms, no surrogates, nothing past U+10FFFF.
function sequence(first) {
  if (first >= 0xc2 && first <= 0xdf) return { length: 2, low: 0x80, high: 0xbf };
  if (first === 0xe0) return { length: 3, low: 0xa0, high: 0xbf };
  if (first === 0xed) return { length: 3, low: 0x80, high: 0x9f };
  if (first >= 0xe1 && first <= 0xef) return { length: 3, low: 0x80, high: 0xbf };
  if (first === 0xf0) return { length: 4, low: 0x90, high: 0xbf };
  if (first >= 0xf1 && first <= 0xf3) return { length: 4, low: 0x80, high: 0xbf };
  if (first === 0xf4) return { length: 4, low: 0x80, high: 0x8f };
  return null;
}

// The code point of the character that starts at `at`, and its length; null when the byte there starts none.
function characterAt(raw, at) {
  const first = raw.charCodeAt(at);
  if (first < 0x80) return { code: first, length: 1 };
  const shape = sequence(first);
  if (shape === null || at + shape.length > raw.length) return null;
  let code = first & (0xff >> (shape.length + 1));
  for (let index = 1; index < shape.length; index += 1) {
    const byte = raw.charCodeAt(at + index);
    const [low, high] = index === 1 ? [shape.low, shape.high] : [0x80, 0xbf];
    if (byte < low || byte > high) return null;
    code = (code << 6) | (byte & 0x3f);
  }
  return { code, length: shape.length };
}

// The text of the bytes; each byte that starts no character becomes badByte(byte), alone, never
// together with the bytes after it.
function decode(raw, badByte) {
  let text = "";
  for (let at = 0; at < raw.length; ) {
    const character = characterAt(raw, at);
    if (character === null) {
      text += badByte(raw.charCodeAt(at));
      at += 1;
    } else {
      text += String.fromCodePoint(character.code);
      at += character.length;
    }
  }
  return text;
}

export function isUtf8(raw) {
  for (let at = 0; at < raw.length; ) {
    const character = characterAt(raw, at);
    if (character === null) return false;
    at += character.length;
  }
  return true;
}

// The byte string of bytes, in slices, so that a list of a mebibyte fits the call's arguments.
export function byteString(bytes) {
  let raw = "";
  for (let at = 0; at < bytes.length; at += 0x8000) raw += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  return raw;
}

// The bytes of a byte string, as a file is written.
export const rawBytes = (raw) => Uint8Array.from(raw, (character) => character.charCodeAt(0));

export const utf8Bytes = (text) => byteString(new TextEncoder().encode(text));

// The text of the bytes as the server writes it: U+FFFD for each byte that is not UTF-8.
export const lossyText = (raw) => decode(raw, () => "\ufffd");

// Text cut into what is shown as it is and the escapes of the characters that cannot be seen.
function textPieces(text, pieces) {
  let last = 0;
  for (const match of text.matchAll(INVISIBLE)) {
    if (match.index > last) pieces.push({ text: text.slice(last, match.index), escape: false });
    pieces.push({ text: escapeCharacter(match[0]), escape: true });
    last = match.index + match[0].length;
  }
  if (last < text.length) pieces.push({ text: text.slice(last), escape: false });
}

// What the page shows of a name or path given as bytes, in pieces: {text, escape}.
export function namePieces(raw) {
  const pieces = [];
  let run = "";
  for (let at = 0; at < raw.length; ) {
    const character = characterAt(raw, at);
    if (character === null) {
      textPieces(run, pieces);
      run = "";
      pieces.push({ text: escapeByte(raw.charCodeAt(at)), escape: true });
      at += 1;
    } else {
      run += String.fromCodePoint(character.code);
      at += character.length;
    }
  }
  textPieces(run, pieces);
  return pieces;
}

// What the page shows of a name or path given as bytes.
export const showBytes = (raw) => namePieces(raw).map((piece) => piece.text).join("");

// Puts the shown name into the element, each escape marked apart from the name's own characters.
export function fillName(element, raw, suffix = "") {
  const nodes = namePieces(raw).map((piece) => {
    if (!piece.escape) return document.createTextNode(piece.text);
    const mark = document.createElement("span");
    mark.className = "escape";
    mark.textContent = piece.text;
    return mark;
  });
  element.replaceChildren(...nodes, suffix);
}

// What the page shows of a name or path given as text.
export const showText = (text) => String(text).replace(INVISIBLE, escapeCharacter);

// A tab's title collapses runs of spaces and those at a name's ends; no-break spaces keep them.
export const titleText = (shown) => shown.replace(/^ | $| (?= )/g, "\u00a0");

// The bytes of a folder entry's path: its "path_bytes" when the server gave them, else its path's UTF-8.
export function entryBytes(entry) {
  if (typeof entry.path_bytes === "string") {
    try {
      return atob(entry.path_bytes);
    } catch {
      // unreadable base64: the path's text is all there is
    }
  }
  return utf8Bytes(String(entry.path ?? ""));
}

// The bytes of a task's path: saved as base64 when they are not UTF-8, else the path's text.
export function pathBytes({ path, pathBytes: saved }) {
  return typeof saved === "string" ? atob(saved) : utf8Bytes(path);
}

// The fields a task keeps of a path given as bytes: its text, and its bytes only when the text cannot hold them.
export function pathFields(raw) {
  return isUtf8(raw) ? { path: lossyText(raw) } : { path: lossyText(raw), pathBytes: btoa(raw) };
}

// A task's path as the page shows it.
export const showPath = (task) => showBytes(pathBytes(task));
