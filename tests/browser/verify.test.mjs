// Reading an expected digest as people paste it, and writing .md5 files that md5sum reads back.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { md5sumFile } from "../../web/md5sum_file.js";
import { NOT_A_DIGEST, expectedDigest } from "../../web/verify.js";

const DIGEST = "d41d8cd98f00b204e9800998ecf8427e";
const OTHER = "0cc175b9c0f1b6a831c399e269772661";
const CHOSEN = "/files/sub/a.txt";

test("an expected digest is read from what people paste", async (t) => {
  const cases = [
    { what: "bare hex", text: DIGEST, expected: { digest: DIGEST } },
    { what: "upper case and blanks around it", text: `  \n ${DIGEST.toUpperCase()} \t\n\n`, expected: { digest: DIGEST } },
    { what: "hex in groups", text: "d41d8cd9 8f00b204 e9800998 ecf8427e", expected: { digest: DIGEST } },
    { what: "an md5sum line", text: `${DIGEST}  a.txt`, expected: { digest: DIGEST } },
    { what: "an md5sum line in binary mode", text: `${DIGEST} *a.txt`, expected: { digest: DIGEST } },
    { what: "a BSD line", text: `MD5 (a.txt) = ${DIGEST}`, expected: { digest: DIGEST } },
    { what: "a BSD line of openssl", text: `MD5(stdin)= ${DIGEST}`, expected: { digest: DIGEST } },
    { what: "a file's line picked by its name", text: `${OTHER}  b.txt\n${DIGEST}  a.txt\n`, expected: { digest: DIGEST } },
    { what: "a file's line picked by its path", text: `${OTHER}  other/a.txt\r\n${DIGEST}  ./sub/a.txt\r\n`, expected: { digest: DIGEST } },
    { what: "BSD lines picked by name", text: `MD5 (b.txt) = ${OTHER}\nMD5 (sub/a.txt) = ${DIGEST}`, expected: { digest: DIGEST } },
    { what: "an escaped md5sum name", text: `${OTHER}  x\n\\${DIGEST}  back\\\\slash`, chosen: "/files/back\\slash", expected: { digest: DIGEST } },
    // md5sum writes "digest  *a.txt" for a file named "*a.txt", and "digest   a.txt" for " a.txt".
    {
      what: "names that start with a star or a blank are other files",
      text: `${OTHER}  *a.txt\n${OTHER}   a.txt\n${DIGEST}  a.txt\n`,
      expected: { digest: DIGEST },
    },
    { what: "hex in pairs with colons", text: DIGEST.replace(/(..)(?!$)/g, "$1:"), expected: { digest: DIGEST } },
    { what: "a labelled digest", text: `MD5: ${DIGEST}`, expected: { digest: DIGEST } },
    { what: "a properties dialog's line", text: `Checksum (MD5): ${DIGEST.toUpperCase()}`, expected: { digest: DIGEST } },
    { what: "blank text", text: " \n\t ", expected: {} },
    { what: "too few digits", text: DIGEST.slice(1), expected: { error: NOT_A_DIGEST } },
    { what: "a digit that is not hex", text: `${DIGEST.slice(1)}g`, expected: { error: NOT_A_DIGEST } },
    { what: "a line of garbage among good ones", text: `${DIGEST}  a.txt\nnot a digest`, expected: { error: NOT_A_DIGEST } },
    { what: "no line for the file", text: `${DIGEST}  b.txt\n${OTHER}  c.txt`, expected: { error: `None of these lines is for ${CHOSEN}.` } },
    {
      what: "two lines for the file that disagree",
      text: `${DIGEST}  a.txt\n${OTHER}  sub/a.txt`,
      expected: { error: `The lines for ${CHOSEN} name different digests.` },
    },
  ];
  for (const { what, text, chosen, expected } of cases) {
    await t.test(what, () => assert.deepEqual(expectedDigest(text, chosen ?? CHOSEN), expected));
  }
});

test("a digest of another length is named for what it looks like", async (t) => {
  const hex = (digits) => "ab".repeat(digits / 2);
  const cases = [
    { text: hex(40), algorithm: "SHA-1", digits: 40 },
    { text: `${hex(64)}  a.txt`, algorithm: "SHA-256", digits: 64 },
    { text: `SHA512 (a.txt) = ${hex(128)}`, algorithm: "SHA-512", digits: 128 },
    { text: `SHA-256: ${hex(64).replace(/(..)(?!$)/g, "$1:")}`, algorithm: "SHA-256", digits: 64 },
  ];
  for (const { text, algorithm, digits } of cases) {
    await t.test(algorithm, () =>
      assert.deepEqual(expectedDigest(text, CHOSEN), {
        error: `This looks like a ${algorithm} digest (${digits} hex digits); this page computes MD5.`,
      }),
    );
  }
  assert.deepEqual(expectedDigest(hex(30), CHOSEN), { error: NOT_A_DIGEST });
});

// Names are byte strings: one character per byte, as the page keeps paths that are not UTF-8.
test("a saved .md5 file passes md5sum -c, names with blanks, escapes and bytes that are not UTF-8 included", () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "zuvo-md5sum-"));
  try {
    const names = [
      "plain.txt",
      "with  two spaces.txt",
      "back\\slash.txt",
      "line\nbreak.txt",
      "carriage\rreturn.txt",
      " leading space",
      "latin1-\xe9t\xe9.txt",
      Buffer.from("utf-8 鴩.txt").toString("latin1"),
    ];
    const lines = names.map((name) => {
      const content = `content of ${name}\n`;
      fs.writeFileSync(Buffer.concat([Buffer.from(`${folder}/`), Buffer.from(name, "latin1")]), content);
      const output = execFileSync("md5sum", { input: content, encoding: "utf8" });
      return { digest: output.slice(0, 32), name };
    });
    fs.writeFileSync(path.join(folder, "all.md5"), Buffer.from(md5sumFile(lines), "latin1"));
    const checked = execFileSync("md5sum", ["--strict", "-c", "all.md5"], { cwd: folder, encoding: "utf8" });
    assert.equal(checked.split("\n").filter((line) => line.endsWith(": OK")).length, names.length);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

// A typed path is taken as typed, and the server reads "/files//sub/a.txt" as "/files/sub/a.txt".
test("the .md5 file saved of the results table passes md5sum -c in the folder it names, typed paths included", async () => {
  const { saveMd5 } = await import("../../web/results_table.js");
  const share = fs.mkdtempSync(path.join(os.tmpdir(), "zuvo-share-"));
  let saved = null;
  globalThis.document = { createElement: () => ({ click() {}, remove() {} }), body: { append() {} } };
  const createObjectURL = URL.createObjectURL;
  URL.createObjectURL = (blob) => {
    saved = blob;
    return "blob:saved";
  };
  try {
    fs.mkdirSync(path.join(share, "sub"));
    const files = ["sub/a.txt", "b.txt"];
    for (const file of files) fs.writeFileSync(path.join(share, file), `content of ${file}\n`);
    const digest = (file) => execFileSync("md5sum", [file], { cwd: share, encoding: "utf8" }).slice(0, 32);
    const tasks = [
      { path: "/files//sub/a.txt", state: "done", md5: digest("sub/a.txt"), startedAt: 1 },
      { path: "/files/b.txt", state: "done", md5: digest("b.txt"), startedAt: 2 },
    ];
    const { name, folder } = saveMd5(tasks);
    assert.equal(folder, "/files");
    fs.writeFileSync(path.join(share, name), Buffer.from(await saved.arrayBuffer()));
    const run = spawnSync("md5sum", ["--strict", "-c", name], { cwd: share, encoding: "utf8" });
    assert.deepEqual(run.stdout.split("\n").filter(Boolean).sort(), ["b.txt: OK", "sub/a.txt: OK"], run.stderr);
  } finally {
    URL.createObjectURL = createObjectURL;
    delete globalThis.document;
    fs.rmSync(share, { recursive: true, force: true });
  }
});
