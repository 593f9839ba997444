// The page's modules stay modules in a checkout inside a Node project whose package.json says commonjs.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { pathToFileURL } from "node:url";

import { repoRoot } from "./served_page.mjs";

test("web/ imports as ES modules under a commonjs project", async (t) => {
  const project = fs.mkdtempSync(path.join(os.tmpdir(), "zuvo-node-project-"));
  t.after(() => fs.rmSync(project, { recursive: true, force: true }));
  fs.writeFileSync(path.join(project, "package.json"), JSON.stringify({ name: "outer", type: "commonjs" }));
  fs.cpSync(path.join(repoRoot(), "web"), path.join(project, "web"), { recursive: true });
  const { expectedDigest } = await import(pathToFileURL(path.join(project, "web", "verify.js")).href);
  assert.equal(typeof expectedDigest, "function");
});
