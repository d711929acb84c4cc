// The package as users get it: npm pack gives a tarball that installs with
// no network into an empty project and imports by its name, and the type
// declarations name exactly what the module exports.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import * as client from '../index.js';

const packageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const npmFound = spawnSync('npm', ['--version'], { encoding: 'utf8' }).status === 0;

function run(command, args, cwd, env) {
  const result = spawnSync(command, args, { cwd, env, encoding: 'utf8', timeout: 60000 });
  assert.equal(
    result.status,
    0,
    `${command} ${args.join(' ')}: ${result.stderr}${result.error ?? ''}`,
  );
  return result.stdout;
}

test(
  'npm pack gives a tarball that installs offline and imports by name',
  { skip: npmFound ? false : 'npm is not installed, so the tarball cannot be packed' },
  () => {
    const scratch = mkdtempSync(path.join(os.tmpdir(), 'quarn-node-pack-'));
    try {
      // A cache of its own, empty: nothing can come from an earlier download.
      const env = {
        ...process.env,
        npm_config_cache: path.join(scratch, 'cache'),
        npm_config_update_notifier: 'false',
        npm_config_fund: 'false',
        npm_config_audit: 'false',
      };
      const packed = JSON.parse(
        run('npm', ['pack', '--json', '--pack-destination', scratch], packageDir, env),
      );
      const files = packed[0].files.map((file) => file.path).sort();
      assert.deepEqual(files, [
        'README.md',
        'index.d.ts',
        'index.js',
        'lib/arguments.js',
        'lib/client.js',
        'lib/errors.js',
        'lib/replies.js',
        'package.json',
      ]);

      const consumer = path.join(scratch, 'consumer');
      mkdirSync(consumer);
      writeFileSync(path.join(consumer, 'package.json'), '{"name": "consumer", "private": true}\n');
      const tarball = path.join(scratch, packed[0].filename);
      run('npm', ['install', '--offline', '--ignore-scripts', tarball], consumer, env);
      writeFileSync(
        path.join(consumer, 'check.mjs'),
        "import * as q from 'quarn-data';\n" +
          'const client = q.createClient({ port: 1 });\n' +
          'console.log(JSON.stringify({ names: Object.keys(q).sort(),' +
          " literal: q.literal('a.b'), client: client instanceof q.Client }));\n",
      );
      const seen = JSON.parse(run(process.execPath, ['check.mjs'], consumer, env));
      assert.deepEqual(seen, {
        names: Object.keys(client).sort(),
        literal: 'a\\.b',
        client: true,
      });
      const installed = JSON.parse(
        readFileSync(path.join(consumer, 'node_modules/quarn-data/package.json'), 'utf8'),
      );
      assert.equal(installed.version, packed[0].version);
      assert.equal(installed.dependencies, undefined);
    } finally {
      rmSync(scratch, { recursive: true, force: true });
    }
  },
);

test('the type declarations export exactly what the module exports', () => {
  const declarations = readFileSync(path.join(packageDir, 'index.d.ts'), 'utf8');
  const declared = [...declarations.matchAll(/^export (?:const|function|class) (\w+)/gm)].map(
    (found) => found[1],
  );
  assert.deepEqual([...new Set(declared)].sort(), Object.keys(client).sort());
});
