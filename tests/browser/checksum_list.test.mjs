// Reading checksum lists, with `md5sum -c` itself as the judge of every case.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, test } from "node:test";

import { parseChecksumList, reportedName } from "../../web/checksum_list.js";
import { md5sumFile, md5sumName } from "../../web/md5sum_file.js";

// Names are byte strings, as the page reads a list.
const FILES = ["a.txt", "b c.txt", "back\\slash", "new\nline", "cr\rname", " lead", "latin1-\xe9t\xe9.txt", "x"];
const folder = fs.mkdtempSync(path.join(os.tmpdir(), "zuvo-list-"));
after(() => fs.rmSync(folder, { recursive: true, force: true }));
const bytesPath = (name) => Buffer.concat([Buffer.from(`${folder}/`), Buffer.from(name, "latin1")]);
const digestOf = (name) => crypto.createHash("md5").update(fs.readFileSync(bytesPath(name))).digest("hex");
for (const name of FILES) fs.writeFileSync(bytesPath(name), `content of ${name}\n`);

const A = digestOf("a.txt");
const WRONG = "0".repeat(32);

// What md5sum -c says of the list: each listed line's report, and how many lines it found improperly formatted.
function md5sumCheck(list) {
  fs.writeFileSync(path.join(folder, "list.md5"), Buffer.from(list, "latin1"));
  const run = spawnSync("md5sum", ["-c", "list.md5"], { cwd: folder, encoding: "latin1" });
  const improper = /WARNING: (\d+) lines? (is|are) improperly formatted/.exec(run.stderr);
  const none = /no properly formatted checksum lines found/.test(run.stderr);
  return { reports: run.stdout.split("\n").filter(Boolean), improper: improper ? Number(improper[1]) : none ? null : 0 };
}

// The same reports from the parsed list: OK, FAILED, or FAILED open or read for a missing file.
function pageCheck(list) {
  const { entries, improper } = parseChecksumList(list);
  const reports = entries.map(({ digest, name }) => {
    const outcome = !fs.existsSync(bytesPath(name)) ? "FAILED open or read" : digestOf(name) === digest ? "OK" : "FAILED";
    return `${reportedName(name)}: ${outcome}`;
  });
  return { reports, improper: entries.length === 0 ? null : improper };
}

test("a list is read line by line as md5sum -c reads it", async (t) => {
  const line = (name, digest = digestOf(name)) => `${digest}  ${name}`;
  const escaped = (name) => `\\${digestOf(name)}  ${md5sumName(name).slice(1)}`;
  const cases = [
    { what: "text and binary lines", lines: [line("a.txt"), `${digestOf("b c.txt")} *b c.txt`, line("x", WRONG)] },
    { what: "escaped names", lines: [escaped("back\\slash"), escaped("new\nline"), escaped("cr\rname")] },
    { what: "an unknown escape spoils its line", lines: [line("a.txt"), `\\${A}  a\\q.txt`, `\\${A}  trailing\\`] },
    { what: "a leading blank in a name and before the digest", lines: [line(" lead"), `  \t${line("a.txt")}`] },
    { what: "a name that is not UTF-8", lines: [line("latin1-\xe9t\xe9.txt"), line("missing.txt", A)] },
    {
      what: "BSD lines",
      lines: [`MD5 (a.txt) = ${A}`, `MD5(b c.txt)= ${digestOf("b c.txt").toUpperCase()}`, `\\MD5 (back\\\\slash) = ${digestOf("back\\slash")}`],
    },
    { what: "a BSD name holding parentheses", lines: [`MD5 (x) (copy)) = ${A}`, `MD5 (a.txt) = ${A} trailing`] },
    { what: "empty lines, comments and CRLF line ends", lines: ["", "# made by hand", `${line("a.txt")}\r`, "", "\r"] },
    { what: "lines that are no checksum line", lines: [line("a.txt"), "   ", "garbage", `${A.slice(1)}  a.txt`, `${A}a.txt`, `${A}  `, `md5 (a.txt) = ${A}`] },
    { what: "single blanks, as md5 -r writes, for the whole list", lines: [`${A} a.txt`, `${digestOf(" lead")}  lead`, line("a.txt")] },
    { what: "a text line first makes a single blank improper", lines: [line("a.txt"), `${A} a.txt`] },
    { what: "no line at all", lines: ["garbage"] },
    // md5sum reads a name up to a NUL byte, and an escaped name that holds one is improper.
    { what: "a NUL byte in a name", lines: [`${A}  a.txt\0.bak`, `\\${A}  a.txt\0q`, line("x")] },
  ];
  for (const { what, lines } of cases) {
    const list = `${lines.join("\n")}\n`;
    await t.test(what, () => assert.deepEqual(pageCheck(list), md5sumCheck(list)));
  }
});

test("the last line needs no line end, and line numbers count every line", () => {
  const { entries, improper } = parseChecksumList(`# list\n\nbad\n${A}  a.txt`);
  assert.deepEqual({ entries, improper }, { entries: [{ line: 4, digest: A, name: "a.txt" }], improper: 1 });
});

test("a name is reported as md5sum -c reports it", async (t) => {
  const names = ["a.txt", "back\\slash", "cr\rname", "new\nline", "new\nline\rand\\back"];
  for (const name of names) {
    await t.test(JSON.stringify(name), () => {
      fs.writeFileSync(path.join(folder, "one.md5"), Buffer.from(md5sumFile([{ digest: WRONG, name }]), "latin1"));
      const run = spawnSync("md5sum", ["-c", "one.md5"], { cwd: folder, encoding: "latin1" });
      assert.equal(run.stdout.slice(0, run.stdout.lastIndexOf(": ")), reportedName(name));
    });
  }
});
