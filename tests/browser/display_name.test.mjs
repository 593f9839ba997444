// Names shown truly: each byte that is not UTF-8 marked alone, invisible characters escaped.
import assert from "node:assert/strict";
import { test } from "node:test";

import { isUtf8, lossyText, showBytes, titleText, utf8Bytes } from "../../web/display_name.js";

test("a name's bytes are shown with every byte that starts no character marked alone", async (t) => {
  const cases = [
    { what: "Latin-1 bytes", raw: "latin1-\xe9t\xe9.txt", shown: "latin1-⟨\\xE9⟩t⟨\\xE9⟩.txt" },
    { what: "a truncated sequence never swallows the byte after it", raw: "trunc-\xe2\x82.txt", shown: "trunc-⟨\\xE2⟩⟨\\x82⟩.txt" },
    { what: "a bare 0xFF", raw: "\xff", shown: "⟨\\xFF⟩" },
    { what: "an overlong slash", raw: "a\xc0\xafb", shown: "a⟨\\xC0⟩⟨\\xAF⟩b" },
    { what: "an encoded surrogate", raw: "\xed\xa0\x80", shown: "⟨\\xED⟩⟨\\xA0⟩⟨\\x80⟩" },
    { what: "past U+10FFFF", raw: "\xf4\x90\x80\x80", shown: "⟨\\xF4⟩⟨\\x90⟩⟨\\x80⟩⟨\\x80⟩" },
    { what: "a lone continuation byte", raw: "\x80x", shown: "⟨\\x80⟩x" },
    { what: "UTF-8 of two, three and four bytes", raw: utf8Bytes("é鴩😀"), shown: "é鴩😀" },
    { what: "a right-to-left override", raw: utf8Bytes("evil\u202etxt.exe"), shown: "evil⟨U+202E⟩txt.exe" },
    { what: "zero-width characters", raw: utf8Bytes("\u200b\u200b\ufeffzw"), shown: "⟨U+200B⟩⟨U+200B⟩⟨U+FEFF⟩zw" },
    // Drawn as nothing, like the zero-width characters: "report" + tags + ".pdf" looks like "report.pdf".
    {
      what: "tag characters and other default-ignorable characters",
      raw: utf8Bytes("report\u{E0041}\u{E007F}\u{E0100}\u17b4\u{1D173}\uffa0.pdf"),
      shown: "report⟨U+E0041⟩⟨U+E007F⟩⟨U+E0100⟩⟨U+17B4⟩⟨U+1D173⟩⟨U+FFA0⟩.pdf",
    },
    { what: "controls", raw: utf8Bytes("a\nb\tc\u007f\u0085"), shown: "a⟨U+000A⟩b⟨U+0009⟩c⟨U+007F⟩⟨U+0085⟩" },
    { what: "a real U+FFFD, which is not a bad byte", raw: utf8Bytes("\ufffd"), shown: "⟨U+FFFD⟩" },
    { what: "blanks as they are", raw: "  two  spaces ", shown: "  two  spaces " },
  ];
  for (const { what, raw, shown } of cases) {
    await t.test(what, () => {
      assert.equal(showBytes(raw), shown);
      assert.equal(isUtf8(raw), !shown.includes("⟨\\x"));
    });
  }
});

test("the server's text of bytes has one U+FFFD per bad byte, and a title keeps its blanks", () => {
  assert.equal(lossyText("trunc-\xe2\x82.txt"), "trunc-\ufffd\ufffd.txt");
  assert.equal(titleText(" a  b "), "\u00a0a\u00a0 b\u00a0");
});
