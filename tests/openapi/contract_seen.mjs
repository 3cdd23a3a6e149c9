// Names every operation of the API reference document (the file named by the
// first argument) that no contract test saw answer 200 with nothing found
// wrong. Each contract test writes the ids it saw so, one per line, into a
// file of its own in the folder named by the second argument.
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";

const [documentPath, seenDir] = process.argv.slice(2);
if (!documentPath || !seenDir) {
  console.error("usage: node contract_seen.mjs DOCUMENT.json SEEN_DIR");
  process.exit(2);
}

const document = JSON.parse(await readFile(documentPath, "utf8"));
const documented = [];
for (const item of Object.values(document.paths ?? {})) {
  for (const operation of Object.values(item)) documented.push(operation.operationId);
}

const seen = new Set();
let files = [];
try {
  files = await readdir(seenDir);
} catch {
  // No contract test has run: every operation is unseen.
}
for (const file of files) {
  for (const line of (await readFile(path.join(seenDir, file), "utf8")).split("\n")) {
    if (line) seen.add(line);
  }
}

const unseen = documented.filter((id) => !seen.has(id)).sort();
if (unseen.length > 0) {
  console.error(`never answered 200 as documented in a contract test (${unseen.length}): ${unseen.join(", ")}`);
  process.exit(1);
}
console.log(`all ${documented.length} operations answered 200 as documented, over ${files.length} contract tests`);
