// The stream runner against the server: a hand-made stream of commands and
// the exact lines it must print, and the statuses of a stream it cannot run.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startServer } from './support/server.mjs';

const runner = path.join(path.dirname(fileURLToPath(import.meta.url)), 'stream_runner.mjs');

function runStream(args, input) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [runner, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.on('error', reject);
    child.on('close', (status) => {
      clearTimeout(timer);
      resolve({ status, stdout, stderr });
    });
    child.stdin.end(input);
  });
}

let server;

before(async () => {
  server = await startServer();
});

after(async () => {
  await server.stop();
});

// Each command and the line it prints; the bits of the doubles are those of
// the values the server's ten decimals give back.
const stream = [
  [{ op: 'store', kind: 'int64', name: 'i', value: '-9223372036854775808' }, 'ok'],
  [{ op: 'get', kind: 'int64', pattern: 'i' }, 'int -9223372036854775808'],
  [{ op: 'store', kind: 'int64', name: 'big', value: '9223372036854775808' }, 'refused'],
  [{ op: 'store', kind: 'double', name: 'd', value: '1.5' }, 'ok'],
  [{ op: 'get', kind: 'double', pattern: 'd' }, 'double 3ff8000000000000'],
  [{ op: 'store', kind: 'double', name: 'e300', value: '1e300' }, 'ok'],
  [{ op: 'remove', kind: 'double', pattern: 'e300' }, 'double 7e37e43c8800759c'],
  [{ op: 'store', kind: 'double', name: 'tenth', value: '0.1' }, 'ok'],
  [{ op: 'get', kind: 'double', pattern: 'tenth' }, 'double 3fb999999999999a'],
  [{ op: 'store', kind: 'double', name: 'inf', value: 'inf' }, 'ok'],
  [{ op: 'get', kind: 'double', pattern: 'inf' }, 'double 7ff0000000000000'],
  [{ op: 'store', kind: 'double', name: 'ninf', value: '-inf' }, 'ok'],
  [{ op: 'get', kind: 'double', pattern: 'ninf' }, 'double fff0000000000000'],
  [{ op: 'store', kind: 'double', name: 'nan', value: 'nan' }, 'ok'],
  [{ op: 'get', kind: 'double', pattern: 'nan' }, 'double nan'],
  [{ op: 'store', kind: 'double', name: 'nzero', value: '-0' }, 'ok'],
  [{ op: 'get', kind: 'double', pattern: 'nzero' }, 'double 8000000000000000'],
  [{ op: 'store', kind: 'double', name: 'hex', value: '0x1p-2' }, 'ok'],
  [{ op: 'get', kind: 'double', pattern: 'hex' }, 'double 3fd0000000000000'],
  [{ op: 'store', kind: 'double', name: 'tiny', value: '1e-20' }, 'ok'],
  [{ op: 'get', kind: 'double', pattern: 'tiny' }, 'double 0000000000000000'],
  [{ op: 'store', kind: 'double', name: 'word', value: 'abc' }, 'refused'],
  [{ op: 'store', kind: 'string', name: 's', value: 'héllo' }, 'ok'],
  [{ op: 'get', kind: 'string', pattern: 's' }, 'text 68c3a96c6c6f'],
  [{ op: 'store', kind: 'byte', name: 'b', value: 'x' }, 'ok'],
  [{ op: 'get', kind: 'byte', pattern: 'b' }, 'text 78'],
  [{ op: 'store', kind: 'string', name: 'empty', value: '' }, 'ok'],
  [{ op: 'get', kind: 'string', pattern: 'empty' }, 'text '],
  [{ op: 'info', pattern: 's' }, 'info 73 string'],
  [{ op: 'info', pattern: 'd' }, 'info 64 double'],
  [{ op: 'info', pattern: '[i]' }, 'info 69 int64'],
  [{ op: 'info', pattern: 'nothing' }, 'none'],
  [{ op: 'get', kind: 'int64', pattern: 's' }, 'none'],
  [{ op: 'remove', kind: 'string', pattern: 's' }, 'text 68c3a96c6c6f'],
  [{ op: 'get', kind: 'string', pattern: 's' }, 'none'],
  [{ op: 'store', kind: 'string', name: 'n', value: 'two\nlines' }, 'refused'],
  [{ op: 'get', kind: 'string', pattern: 'a\nb' }, 'none'],
  [{ op: 'store', kind: 'string', name: 'ü名', value: '🙂' }, 'ok'],
  [{ op: 'info', pattern: 'ü.*' }, 'info c3bce5908d string'],
  [{ op: 'remove', kind: 'string', pattern: 'ü.*' }, 'text f09f9982'],
  [{ op: 'remove', kind: 'int64', pattern: 'i' }, 'int -9223372036854775808'],
];

test('a stream of commands prints one line each, in order', async () => {
  const input = stream.map(([command]) => JSON.stringify(command)).join('\n');
  const { status, stdout, stderr } = await runStream(['127.0.0.1', String(server.port)], input);
  assert.equal(stderr, '');
  assert.equal(status, 0);
  assert.deepEqual(stdout.split('\n'), [...stream.map(([, line]) => line), '']);
});

test('a stream it cannot run ends with a status and a line on standard error', async () => {
  // arguments, input, status
  const cases = [
    [['127.0.0.1'], '', 2],
    [
      ['127.0.0.1', String(server.port)],
      '{"op":"get","kind":"int64","pattern":"x"}\nnot json\n',
      2,
    ],
    [['127.0.0.1', String(server.port)], '{"op":"get","kind":"word","pattern":"x"}\n', 2],
    [
      ['127.0.0.1', String(server.port)],
      '{"op":"store","kind":"int64","name":"x","value":"1e3"}\n',
      2,
    ],
  ];
  for (const [args, input, expected] of cases) {
    const { status, stderr } = await runStream(args, input);
    assert.equal(status, expected, input);
    assert.match(stderr, /stream_runner|usage/);
  }
});
