// The page at phone widths, its contrast in light and dark, and its icon.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { before, describe, test } from "node:test";

import {
  DESKTOP,
  NARROW,
  NEEDS_ROOT,
  PHONE,
  assertNoSidewaysScroll,
  closeContext,
  closePage,
  newContext,
  openPage,
  screenshot,
  usePageSession,
} from "./page_session.mjs";
import { SHARE } from "./served_page.mjs";

const LONG_NAME = `${"a-very-long-file-name-without-any-place-to-break".repeat(2)}.txt`;

function luminance(rgb) {
  const [r, g, b] = rgb.match(/[\d.]+/g).slice(0, 3).map((value) => {
    const channel = Number(value) / 255;
    return channel <= 0.03928 ? channel / 12.92 : ((channel + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(first, second) {
  const [light, dark] = [luminance(first), luminance(second)].sort((a, b) => b - a);
  return (light + 0.05) / (dark + 0.05);
}

describe("the page's layout", { skip: NEEDS_ROOT }, () => {
  const session = usePageSession();

  before(() => {
    const folder = path.join(session.served.share, "layout");
    fs.mkdirSync(folder, { mode: 0o755 });
    for (const name of [LONG_NAME, "short.txt"]) fs.writeFileSync(path.join(folder, name), `${name}\n`, { mode: 0o644 });
  });

  test("a digest beside a long name stays on one line", async () => {
    const page = await openPage(session, DESKTOP);
    await page.getByRole("button", { name: `Folder ${SHARE}`, exact: true }).click();
    await page.getByRole("button", { name: "Folder layout", exact: true }).click();
    await page.locator("#crumbs .crumb-here", { hasText: "layout" }).waitFor();
    for (const pick of await page.locator("#entries .entry-pick").all()) await pick.check();
    await page.getByRole("button", { name: "Calculate the MD5 of 2 files" }).click();
    await page.locator("#status", { hasText: "Finished 2 files: 2 digests." }).waitFor();
    const lines = await page.locator("#results-body .digest-cell").evaluateAll((cells) =>
      cells.map((cell) => {
        const range = document.createRange();
        range.selectNodeContents(cell);
        return new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
      }),
    );
    assert.deepEqual(lines, [1, 1]);
    await closePage(page);
  });

  test("on a touch screen every button and tick is at least 44 px each way", async () => {
    const context = await newContext(session, PHONE, { hasTouch: true, isMobile: true });
    const page = await openPage(session, PHONE, context);
    await page.getByRole("button", { name: `Folder ${SHARE}`, exact: true }).click();
    await page.getByRole("button", { name: "Folder layout", exact: true }).click();
    await page.locator("#crumbs .crumb-here", { hasText: "layout" }).waitFor();
    await page.locator("#entries .entry-pick").first().check();
    const small = await page.locator("button:visible, input[type=checkbox]:visible").evaluateAll((controls) =>
      controls
        .map((control) => ({ control, box: control.getBoundingClientRect() }))
        .filter(({ box }) => box.width < 44 || box.height < 44)
        .map(({ control, box }) => `${control.id || control.getAttribute("aria-label") || control.textContent}: ${box.width}×${box.height}`),
    );
    assert.deepEqual(small, []);
    await closeContext(context);
  });

  for (const [label, viewport] of [["390", PHONE], ["320", NARROW]]) {
    test(`at ${label} px nothing scrolls sideways: the browser, a result and the results table`, async () => {
      const page = await openPage(session, viewport);
      await page.getByRole("button", { name: `Folder ${SHARE}`, exact: true }).click();
      await page.getByRole("button", { name: "Folder layout", exact: true }).click();
      await page.locator("#crumbs .crumb-here", { hasText: "layout" }).waitFor();
      await assertNoSidewaysScroll(page);
      await screenshot(page, `phone-${label}-browser`, true);

      await page.getByRole("button", { name: LONG_NAME }).click();
      await page.locator("#digest").waitFor({ state: "visible" });
      await page.fill("#expected", "not a digest");
      await page.locator("#verdict", { hasText: "This is not an MD5 digest" }).waitFor();
      await assertNoSidewaysScroll(page);
      await screenshot(page, `phone-${label}-result`, true);

      for (const pick of await page.locator("#entries .entry-pick").all()) await pick.check();
      await page.getByRole("button", { name: "Calculate the MD5 of 2 files" }).click();
      await page.locator("#status", { hasText: "Finished 2 files: 2 digests." }).waitFor();
      await assertNoSidewaysScroll(page);
      await screenshot(page, `phone-${label}-several`, true);
      await closePage(page);
    });
  }

  for (const colorScheme of ["light", "dark"]) {
    test(`in ${colorScheme} colours the focus ring and the field borders stand out at least 3:1`, async () => {
      const context = await newContext(session, DESKTOP);
      const page = await context.newPage();
      await page.emulateMedia({ colorScheme });
      await page.goto(session.served.url);
      await page.getByRole("button", { name: `Folder ${SHARE}`, exact: true }).waitFor();
      const colours = await page.evaluate(() => {
        const card = getComputedStyle(document.querySelector("main")).backgroundColor;
        const field = document.getElementById("file-path");
        const fieldStyle = getComputedStyle(field);
        field.focus();
        return {
          card,
          fieldBorder: fieldStyle.borderTopColor,
          fieldBackground: fieldStyle.backgroundColor,
          focusRing: getComputedStyle(field).outlineColor,
          listBorder: getComputedStyle(document.getElementById("entries")).borderTopColor,
        };
      });
      for (const [what, colour, background] of [
        ["the field's border", colours.fieldBorder, colours.card],
        ["the field's border inside it", colours.fieldBorder, colours.fieldBackground],
        ["the list's border", colours.listBorder, colours.card],
        ["the focus ring", colours.focusRing, colours.card],
      ]) {
        const ratio = contrast(colour, background);
        assert.ok(ratio >= 3, `${what} ${colour} on ${background}: ${ratio.toFixed(2)}:1`);
      }
      await closeContext(context);
    });
  }

  test("the page has an icon of its own, allowed by the server's policy", async () => {
    const page = await openPage(session, DESKTOP);
    const href = await page.evaluate(() => document.querySelector('link[rel="icon"]').href);
    const response = await page.request.get(href);
    assert.equal(response.status(), 200);
    assert.match(response.headers()["content-type"], /^image\/svg\+xml/);
    assert.match(await response.text(), /^<svg /);
    await closePage(page);
  });
});
