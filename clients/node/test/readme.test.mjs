// The README's example of the Node.js client, run as it stands against the
// server: each console.log line must print what its comment says.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { startServer } from './support/server.mjs';

const packageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const readme = readFileSync(path.resolve(packageDir, '../../README.md'), 'utf8');

let server;

before(async () => {
  server = await startServer();
});

after(async () => {
  await server.stop();
});

test("the README's example prints what its comments say", () => {
  const section = readme.slice(readme.indexOf('### Node.js client'));
  const example = /```js\n([\s\S]*?)```/.exec(section)[1];
  const expected = [...example.matchAll(/^\s*console\.log\(.*\); \/\/ (.*)$/gm)].map(
    (found) => found[1],
  );
  assert.ok(expected.length >= 5, 'the example shows its output');
  const program = example
    .replace("from 'quarn-data'", `from '${pathToFileURL(path.join(packageDir, 'index.js'))}'`)
    .replace('port: 2020', `port: ${server.port}`);
  const scratch = mkdtempSync(path.join(os.tmpdir(), 'quarn-node-readme-'));
  try {
    const file = path.join(scratch, 'example.mjs');
    writeFileSync(file, program);
    const run = spawnSync(process.execPath, [file], { encoding: 'utf8', timeout: 30000 });
    assert.equal(run.stderr, '');
    assert.equal(run.status, 0);
    assert.deepEqual(run.stdout.split('\n'), [...expected, '']);
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
});
