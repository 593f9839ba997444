// Names as they are: bytes that are not UTF-8, invisible and bidirectional characters, and blanks,
// shown with visible marks in the list, the results, the title, and saved as md5sum writes them.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { DESKTOP, NEEDS_ROOT, closePage, openFolders, openPage, screenshot, usePageSession } from "./page_session.mjs";
import { SHARE } from "./served_page.mjs";

const TITLE = "MD5 of files";

// Each file: its name's bytes, its content, and what the page shows of its name.
function writeNamed(folder, files) {
  fs.mkdirSync(folder, { recursive: true, mode: 0o755 });
  for (const { bytes, content } of files) {
    fs.writeFileSync(Buffer.concat([Buffer.from(`${folder}/`), bytes]), content, { mode: 0o644 });
  }
}

// A name that is not UTF-8 cannot be an argument of a child process; its content goes to md5sum's input.
function md5sumOf(folder, bytes) {
  const input = fs.readFileSync(Buffer.concat([Buffer.from(`${folder}/`), bytes]));
  return execFileSync("md5sum", { input, encoding: "utf8" }).slice(0, 32);
}

const shownNames = (page) => page.locator("#entries .entry-file .entry-name").allTextContents();

async function calculateAll(page, count, status) {
  for (const pick of await page.locator("#entries .entry-pick").all()) await pick.check();
  await page.getByRole("button", { name: `Calculate the MD5 of ${count} files` }).click();
  await page.locator("#status", { hasText: status }).waitFor();
}

// Saves the results as .md5 into the folder and answers what md5sum -c says of it there.
async function saveAndCheck(page, folder) {
  const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Save as .md5" }).click()]);
  const saved = path.join(folder, "saved.md5");
  await download.saveAs(saved);
  const checked = execFileSync("md5sum", ["--strict", "-c", "saved.md5"], { cwd: folder, encoding: "latin1" });
  fs.rmSync(saved);
  return checked.trimEnd().split("\n");
}

describe("names", { skip: NEEDS_ROOT }, () => {
  const session = usePageSession();

  test("invisible, bidirectional and control characters are escaped, blanks kept, everywhere", async () => {
    const folder = path.join(session.served.share, "marks");
    const files = [
      { text: "evil\u202etxt.exe", shown: "evil⟨U+202E⟩txt.exe" },
      { text: "new\nline.txt", shown: "new⟨U+000A⟩line.txt" },
      { text: "\u200b\u200b\ufeffzw", shown: "⟨U+200B⟩⟨U+200B⟩⟨U+FEFF⟩zw" },
      { text: "two  spaces.txt", shown: "two  spaces.txt" },
      { text: " leading.txt", shown: " leading.txt" },
      { text: "trailing space.txt ", shown: "trailing space.txt " },
    ].map((file) => ({ ...file, bytes: Buffer.from(file.text), content: `content of ${file.text}\n` }));
    writeNamed(folder, files);
    const page = await openPage(session, DESKTOP);
    await openFolders(page, SHARE, "marks");
    assert.deepEqual((await shownNames(page)).sort(), files.map((file) => file.shown).sort());
    // Each escape is marked apart from the name's own characters.
    const escapes = ["⟨U+000A⟩", "⟨U+200B⟩", "⟨U+200B⟩", "⟨U+202E⟩", "⟨U+FEFF⟩"];
    assert.deepEqual((await page.locator("#entries .escape").allTextContents()).sort(), escapes);
    // Kept blanks take room on the screen: two spaces are wider than one.
    const widths = await page.evaluate(() => {
      const probe = document.querySelector("#entries .entry-name");
      const width = (text) => {
        const copy = document.createElement("span");
        copy.className = probe.className;
        copy.style.position = "absolute";
        copy.textContent = text;
        probe.parentElement.append(copy);
        const measured = copy.getBoundingClientRect().width;
        copy.remove();
        return measured;
      };
      return [width("a b"), width("a  b")];
    });
    assert.ok(widths[1] > widths[0], `"a  b" is ${widths[1]} px wide, "a b" ${widths[0]} px`);

    await page.locator("#entries .entry-name", { hasText: "evil⟨U+202E⟩" }).click();
    await page.locator("#digest").waitFor({ state: "visible" });
    assert.equal(await page.textContent("#result-path"), `/${SHARE}/marks/evil⟨U+202E⟩txt.exe`);
    assert.equal(await page.textContent("#digest"), md5sumOf(folder, files[0].bytes));
    assert.equal(await page.title(), `Done: evil⟨U+202E⟩txt.exe · ${TITLE}`);

    // A typed path is taken as typed: its trailing space finds the file.
    await page.fill("#file-path", `/${SHARE}/marks/trailing space.txt `);
    await page.getByRole("button", { name: "Start" }).click();
    await page.locator("#result-path", { hasText: "trailing space.txt " }).waitFor();
    assert.equal(await page.textContent("#digest"), md5sumOf(folder, files[5].bytes));
    assert.equal(await page.title(), `Done: trailing space.txt\u00a0 · ${TITLE}`);

    await page.getByRole("button", { name: "Clear finished" }).click();
    await calculateAll(page, files.length, `Finished ${files.length} files: ${files.length} digests.`);
    const rows = await page.locator("#results-body td.path").allTextContents();
    assert.deepEqual(rows.sort(), files.map((file) => file.shown).sort());
    assert.deepEqual((await page.locator("#results-body .escape").allTextContents()).sort(), escapes);
    await screenshot(page, "desktop-names", true);
    const checked = await saveAndCheck(page, folder);
    // md5sum reports a name with a line break escaped, as it writes it.
    const plain = files.filter((file) => !file.text.includes("\n"));
    const expected = ["\\new\\nline.txt: OK", ...plain.map((file) => `${file.bytes.toString("latin1")}: OK`)];
    assert.deepEqual(checked.sort(), expected.sort());
    await closePage(page);
  });

  // Needs the listing's "path_bytes" (ZUVO.Tarnel.Browse).
  test("names that are not UTF-8 are marked byte by byte and start the file of those bytes", async () => {
    const folder = path.join(session.served.share, "bytes");
    const files = [
      { bytes: Buffer.from("latin1-\xe9t\xe9.txt", "latin1"), content: "latin-1 twin, 18 b", shown: "latin1-⟨\\xE9⟩t⟨\\xE9⟩.txt" },
      { bytes: Buffer.from("latin1-鴩.txt"), content: "utf-8 twin 14b", shown: "latin1-鴩.txt" },
      { bytes: Buffer.from("trunc-\xe2\x82.txt", "latin1"), content: "truncated\n", shown: "trunc-⟨\\xE2⟩⟨\\x82⟩.txt" },
      { bytes: Buffer.from([0xff]), content: "bare ff\n", shown: "⟨\\xFF⟩" },
    ];
    writeNamed(folder, files);
    const page = await openPage(session, DESKTOP);
    await openFolders(page, SHARE, "bytes");
    assert.deepEqual((await shownNames(page)).sort(), files.map((file) => file.shown).sort());
    assert.equal(await page.locator("#entries .entry-not-utf8").count(), 3);

    for (const file of [files[0], files[2], files[3]]) {
      await page.locator("#entries .entry-name", { hasText: file.shown }).click();
      await page.locator("#result-path", { hasText: file.shown }).waitFor();
      await page.locator("#digest").waitFor({ state: "visible" });
      assert.equal(await page.textContent("#digest"), md5sumOf(folder, file.bytes), file.shown);
    }
    assert.equal(await page.title(), `Done: ⟨\\xFF⟩ · ${TITLE}`);

    await page.getByRole("button", { name: "Clear finished" }).click();
    await calculateAll(page, files.length, `Finished ${files.length} files: ${files.length} digests.`);
    const rows = await page
      .locator("#results-body tr")
      .evaluateAll((trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[2].textContent]));
    assert.deepEqual(rows.sort(), files.map((file) => [file.shown, md5sumOf(folder, file.bytes)]).sort());
    const checked = await saveAndCheck(page, folder);
    assert.deepEqual(checked.sort(), files.map((file) => `${file.bytes.toString("latin1")}: OK`).sort());
    await screenshot(page, "desktop-not-utf8", true);

    // A folder whose name is not UTF-8 opens by its bytes, its crumb marked, and a reload finds it again.
    const inner = Buffer.concat([Buffer.from(`${folder}/`), Buffer.from("\xc4rger", "latin1")]);
    fs.mkdirSync(inner, { mode: 0o755 });
    fs.writeFileSync(Buffer.concat([inner, Buffer.from("/inside.txt")]), "inside a Latin-1 folder\n", { mode: 0o644 });
    await page.reload();
    await page.getByRole("button", { name: "Folder ⟨\\xC4⟩rger", exact: true }).click();
    await page.locator("#crumbs .crumb-here", { hasText: "⟨\\xC4⟩rger" }).waitFor();
    await page.reload();
    await page.locator("#entries .entry-name", { hasText: "inside.txt" }).click();
    await page.locator("#digest").waitFor({ state: "visible" });
    assert.equal(await page.textContent("#result-path"), `/${SHARE}/bytes/⟨\\xC4⟩rger/inside.txt`);
    assert.equal(await page.textContent("#digest"), md5sumOf(folder, Buffer.from("\xc4rger/inside.txt", "latin1")));

    // Going up keeps that folder focused, and ticking it walks it by its bytes.
    await page.getByRole("button", { name: "Clear finished" }).click();
    await page.locator("#entries .entry-pick").first().focus();
    await page.keyboard.press("Backspace");
    await page.locator("#crumbs .crumb-here", { hasText: "bytes" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Folder ⟨\\xC4⟩rger");
    await page.getByRole("checkbox", { name: "Every file under ⟨\\xC4⟩rger" }).check();
    await page.getByRole("button", { name: "Calculate the MD5 of 1 file" }).click();
    await page.locator("#results-body tr.task-done").waitFor();
    assert.equal(
      await page.locator("#results-body tr").evaluate((tr) => tr.cells[2].textContent),
      md5sumOf(folder, Buffer.from("\xc4rger/inside.txt", "latin1")),
    );
    await closePage(page);
  });

  // Version 1 splits file_path at commas and drops empty pieces: a name that is not UTF-8 must not go so.
  test("a name that is not UTF-8 and holds a comma starts that very file", async () => {
    const folder = path.join(session.served.share, "commas");
    const files = [
      { bytes: Buffer.from("tw\xe9n", "latin1"), content: "the twin without a comma\n", shown: "tw⟨\\xE9⟩n" },
      { bytes: Buffer.from("tw\xe9n,", "latin1"), content: "the twin with a comma\n", shown: "tw⟨\\xE9⟩n," },
      { bytes: Buffer.from("caf\xe9,1.txt", "latin1"), content: "comma inside\n", shown: "caf⟨\\xE9⟩,1.txt" },
      { bytes: Buffer.from('q"\\\xe9\n,', "latin1"), content: "quote, backslash, line break\n", shown: 'q"\\⟨\\xE9⟩⟨U+000A⟩,' },
    ];
    writeNamed(folder, files);
    const page = await openPage(session, DESKTOP);
    await openFolders(page, SHARE, "commas");
    await calculateAll(page, files.length, `Finished ${files.length} files`);
    const rows = await page
      .locator("#results-body tr")
      .evaluateAll((trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[2].textContent]));
    assert.deepEqual(rows.sort(), files.map((file) => [file.shown, md5sumOf(folder, file.bytes)]).sort());
    await closePage(page);
  });
});
