// node part_patterns.mjs TEST_FILE PART PARTS
//
// Prints, one a line, the --test-name-pattern arguments that run part PART
// (1 to PARTS) of TEST_FILE's tests: its top-level test() calls in file order,
// spread evenly over PARTS parts, each name matched whole. run.sh uses it so
// that a long file runs as several CTest entries, each on a host of its own.
//
// A test this scan cannot name would run in no part, so any test() call it
// does not read stops the run instead.
import fs from 'node:fs';

const [file, partText, partsText] = process.argv.slice(2);
const part = Number(partText);
const parts = Number(partsText);
if (!file || !Number.isInteger(part) || !Number.isInteger(parts) || part < 1 || part > parts) {
  console.error('usage: part_patterns.mjs TEST_FILE PART PARTS');
  process.exit(2);
}

const names = [];
for (const [index, line] of fs.readFileSync(file, 'utf8').split('\n').entries()) {
  if (!/(^|[^.\w])test\(/.test(line)) continue;
  const call = /^test\((['"])((?:\\.|(?!\1).)*)\1, /.exec(line);
  if (!call) {
    console.error(`part_patterns.mjs: ${file}:${index + 1}: a test() call this scan cannot name`);
    process.exit(1);
  }
  names.push(call[2].replace(/\\(.)/g, '$1'));
}

const escaped = (name) => name.replace(/[\\^$.*+?()[\]{}|/]/g, '\\$&');
names.forEach((name, index) => {
  if (Math.floor((index * parts) / names.length) + 1 === part) {
    console.log(`--test-name-pattern=^${escaped(name)}$`);
  }
});
