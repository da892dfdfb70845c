// The client's code table must name exactly the codes of the service's ResultCode enum, and every
// code docs/protocol.md and docs/signing.md show page authors, under the same names.
import assert from "node:assert/strict";
import {readFile} from "node:fs/promises";
import {test} from "node:test";

import {resultCodes} from "../index.js";

const repoFile = (path) => readFile(new URL(`../../../${path}`, import.meta.url), "utf8");

test("resultCodes names the codes of common/base/result_code.h", async () => {
  const header = await repoFile("common/base/result_code.h");
  const enumBody = /struct ResultCode\s*\{\s*enum\s*:\s*int\s*\{([\s\S]*?)\};/.exec(header);
  assert.ok(enumBody, "the ResultCode enum was not found in result_code.h");
  const withoutComments = enumBody[1].replace(/\/\/.*$/gm, "");
  const fromHeader = {};
  for (const [, name, code] of withoutComments.matchAll(/(\w+)\s*=\s*(61\d{3})\b/g))
    fromHeader[code] = name;
  assert.ok(Object.keys(fromHeader).length > 0, "no 61xxx code parsed from result_code.h");
  assert.deepEqual({...resultCodes}, fromHeader);
});

for (const page of ["docs/protocol.md", "docs/signing.md"]) {
  test(`every code ${page} lists has the client's name`, async () => {
    const doc = await repoFile(page);
    const rows = [...doc.matchAll(/^\|\s*(61\d{3})\s*\|\s*(\w+)\s*\|/gm)];
    assert.ok(rows.length > 0, `no code rows found in ${page}`);
    for (const [, code, name] of rows) assert.equal(resultCodes[code], name, `code ${code}`);
  });
}

test("docs/signing.md lists every code of the signing adapter", async () => {
  const doc = await repoFile("docs/signing.md");
  const listed = new Set([...doc.matchAll(/^\|\s*(613\d{2})\s*\|/gm)].map((row) => row[1]));
  const adapters = Object.keys(resultCodes).filter((code) => code.startsWith("613"));
  assert.deepEqual(adapters.filter((code) => !listed.has(code)), []);
});
