// Every command and kind of the client against the real server: values that
// come back as they went, misses, refusals, the byte limits of a line, UTF-8
// and raw bytes, int64 extremes and literal patterns.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { ArgumentError, ConnectionError, StoreRefused, createClient, literal } from '../index.js';
import { startFakeServer, startServer } from './support/server.mjs';

let server;
let client;

before(async () => {
  server = await startServer();
  client = createClient({ host: '127.0.0.1', port: server.port });
  await client.connect();
});

after(async () => {
  await client.quit();
  await server.stop();
});

const kinds = {
  string: { store: 'storeString', get: 'getString', remove: 'removeString' },
  byte: { store: 'storeByte', get: 'getByte', remove: 'removeByte' },
  int64: { store: 'storeInt64', get: 'getInt64', remove: 'removeInt64' },
  double: { store: 'storeDouble', get: 'getDouble', remove: 'removeDouble' },
};

describe('each kind', () => {
  // kind, value stored, value a get and a remove give back, kind GET INFO tells
  const cases = [
    ['string', 'hello world', 'hello world', 'string'],
    ['string', '', '', 'string'],
    ['string', ' spaces and\ttab\r', ' spaces and\ttab\r', 'string'],
    ['string', 'OK', 'OK', 'string'],
    ['string', 'x'.repeat(511), 'x'.repeat(511), 'string'],
    ['byte', 'z', 'z', 'string'],
    ['int64', 42, 42n, 'int64'],
    ['int64', -9223372036854775808n, -9223372036854775808n, 'int64'],
    ['int64', 9223372036854775807n, 9223372036854775807n, 'int64'],
    ['int64', 9007199254740993n, 9007199254740993n, 'int64'],
    ['int64', -0, 0n, 'int64'],
    ['double', 0.5, 0.5, 'double'],
    ['double', -1 / 3, -0.3333333333, 'double'],
    ['double', 1e-20, 0, 'double'],
    ['double', 1e300, 1e300, 'double'],
    ['double', -Number.MAX_VALUE, -Number.MAX_VALUE, 'double'],
    ['double', Infinity, Infinity, 'double'],
    ['double', -Infinity, -Infinity, 'double'],
    ['double', NaN, NaN, 'double'],
  ];

  cases.forEach(([kind, stored, expected, infoKind], index) => {
    test(`${kind} ${String(stored).slice(0, 24)} is stored, got, told and removed`, async () => {
      const name = `each_${index}`;
      const calls = kinds[kind];
      assert.equal(await client[calls.store](name, stored), true);
      assert.deepEqual(await client[calls.get](name), expected);
      assert.deepEqual(await client.info(name), { name, kind: infoKind });
      assert.deepEqual(await client[calls.remove](name), expected);
      assert.equal(await client[calls.get](name), null);
    });
  });
});

test('a miss, another kind or a pattern the server refuses gives null', async () => {
  await client.storeString('miss_text', 'v');
  await client.storeInt64('miss_int', 7);
  const lookups = [
    () => client.getString('miss_nothing.*'),
    () => client.getInt64('miss_text'),
    () => client.getDouble('miss_int'),
    () => client.getString('miss_int'),
    () => client.removeDouble('miss_text'),
    () => client.removeByte('miss_nothing'),
    () => client.info('miss_nothing'),
    () => client.getString('(miss_text'),
    () => client.getString('(miss)\\1'),
  ];
  for (const lookup of lookups) assert.equal(await lookup(), null, lookup.toString());
  assert.equal(await client.removeInt64('miss_int'), 7n);
  assert.equal(await client.removeString('miss_text'), 'v');
});

test('a stored text that reads ERROR comes back as a miss', async () => {
  await client.storeString('error_text', 'ERROR');
  assert.equal(await client.getString('error_text'), null);
  assert.deepEqual(await client.info('error_text'), { name: 'error_text', kind: 'string' });
  assert.equal(await client.removeString('error_text'), null);
  assert.equal(await client.info('error_text'), null);
});

test('a name the server refuses rejects with StoreRefused and the connection goes on', async () => {
  const longest = 'n'.repeat(126);
  assert.equal(await client.storeInt64(longest, 1), true);
  await assert.rejects(client.storeInt64(`${longest}n`, 2), StoreRefused);
  await assert.rejects(client.storeString('é'.repeat(64), 'v'), StoreRefused);
  assert.equal(await client.removeInt64(longest), 1n);
});

test('a full table refuses a STORE with StoreRefused and takes one again after a REMOVE', async () => {
  const small = await startServer({ args: ['-s', '2'] });
  const full = createClient({ host: '127.0.0.1', port: small.port });
  try {
    await full.connect();
    assert.equal(await full.storeInt64('a', 1), true);
    assert.equal(await full.storeDouble('b', 2), true);
    await assert.rejects(full.storeString('c', 'x'), StoreRefused);
    assert.equal(await full.removeInt64('a'), 1n);
    assert.equal(await full.storeString('c', 'x'), true);
    assert.deepEqual(await full.info('.*'), { name: 'c', kind: 'string' });
  } finally {
    await full.quit();
    await small.stop();
  }
});

test('UTF-8 texts and bytes at or above 0x80 travel unchanged', async () => {
  const name = 'naïve 名前 🙂';
  const text = 'ünïcödé ✓ 𝄞';
  assert.equal(await client.storeString(name, text), true);
  assert.equal(await client.getString(literal(name)), text);
  assert.deepEqual(await client.info('naïve.*'), { name, kind: 'string' });
  assert.equal(await client.removeString(Buffer.from(literal(name))), text);

  // A name with a byte that is no UTF-8: a pattern of bytes finds it, "."
  // takes the byte, and a reply decodes it as U+FFFD.
  const rawName = Buffer.from([0x72, 0x61, 0x77, 0xff]);
  const rawValue = new Uint8Array([0x63, 0x61, 0x66, 0xc3, 0xa9, 0x80]);
  assert.equal(await client.storeString(rawName, rawValue), true);
  assert.equal(await client.getString(rawName), 'café\ufffd');
  assert.deepEqual(await client.info('raw.'), { name: 'raw\ufffd', kind: 'string' });
  assert.equal(await client.removeString(rawName), 'café\ufffd');
});

test('lines at the byte limit travel: 511 bytes of value, name or pattern', async () => {
  const wide = `${'€'.repeat(170)}a`; // 511 bytes in 171 characters
  assert.equal(await client.storeString('limit_value', wide), true);
  assert.equal(await client.removeString('limit_value'), wide);
  const pattern = `limit_value[${'a'.repeat(497)}]?`; // 511 characters
  assert.equal(pattern.length, 511);
  assert.equal(await client.storeString('limit_value', 'v'), true);
  assert.equal(await client.getString(pattern), 'v');
  assert.equal(await client.removeString(pattern), 'v');
});

describe('an argument that cannot travel', () => {
  // what is wrong, and the call that carries it
  const cases = [
    ['a newline in a name', (c) => c.storeString('a\nb', 'v')],
    ['a NUL in a pattern', (c) => c.getString('a\0')],
    ['a newline in a value', (c) => c.storeString('a', 'line\n')],
    ['a value of 512 bytes', (c) => c.storeString('a', 'v'.repeat(512))],
    ['a value of 513 bytes in 171 characters', (c) => c.storeString('a', '€'.repeat(171))],
    ['a pattern of 512 bytes', (c) => c.info('p'.repeat(512))],
    ['a lone surrogate', (c) => c.storeString('a', 'x\ud800y')],
    ['a newline byte in a Buffer', (c) => c.storeByte(Buffer.from('a\n'), 'v')],
    ['a NUL byte in a Uint8Array', (c) => c.getByte(new Uint8Array([0x61, 0]))],
    ['a Uint8Array of 512 bytes', (c) => c.storeString('a', new Uint8Array(512).fill(0x61))],
    ['an int64 of 2^63', (c) => c.storeInt64('a', 2n ** 63n)],
    ['an int64 below -2^63', (c) => c.storeInt64('a', -(2n ** 63n) - 1n)],
    ['an unsafe integer number', (c) => c.storeInt64('a', 2 ** 53)],
    ['a fraction as int64', (c) => c.storeInt64('a', 1.5)],
    ['a text as int64', (c) => c.storeInt64('a', '42')],
    ['a bigint as double', (c) => c.storeDouble('a', 1n)],
    ['a text as double', (c) => c.storeDouble('a', '1.5')],
    ['a number as name', (c) => c.getString(42)],
    ['no pattern', (c) => c.getInt64()],
    ['a bad request in a pipeline', (c) => c.pipeline().getString('fine').getString('a\n').exec()],
  ];

  test('rejects with ArgumentError and sends nothing', async () => {
    const good = 'GET STRING\nfine\n';
    const sent = [];
    const fake = await startFakeServer((socket) =>
      socket.on('data', (chunk) => {
        sent.push(chunk);
        if (Buffer.concat(sent).length >= good.length) socket.write('fine\n');
      }),
    );
    const quiet = createClient({ host: '127.0.0.1', port: fake.port, timeout: 1000 });
    try {
      await quiet.connect();
      for (const [what, call] of cases) await assert.rejects(call(quiet), ArgumentError, what);
      // A request that can travel is all the server sees.
      assert.equal(await quiet.getString('fine'), 'fine');
      assert.equal(Buffer.concat(sent).toString(), good);
    } finally {
      await fake.close();
    }
  });

  test('leaves the connection in step with the real server', async () => {
    for (const [what, call] of cases) await assert.rejects(call(client), ArgumentError, what);
    assert.equal(await client.storeInt64('after_refusals', 3), true);
    assert.equal(await client.removeInt64('after_refusals'), 3n);
  });
});

test('literal escapes a name into a pattern that matches it alone', async () => {
  // name, and an earlier name that the name read as a pattern would match
  const cases = [
    ['a.b', 'axb'],
    ['a+b', 'aab'],
    ['(x)', 'x'],
    ['[y]', 'y'],
    ['a{2}', 'aa'],
    ['a|b', 'a'],
    ['q?', 'q'],
    ['star*', 'sta'],
    ['^$', ''],
    ['back\\slash', 'backslash'],
    ['d\\d', 'd7'],
    ['[^z]-{1,}/', 'q-/'],
    ['é.', 'éx'],
  ];
  for (const [name, decoy] of cases) {
    await client.storeString(decoy, 'decoy');
    await client.storeString(name, 'itself');
  }
  for (const [name] of cases) assert.equal(await client.getString(literal(name)), 'itself', name);
  for (const [name, decoy] of cases) {
    assert.equal(await client.removeString(literal(name)), 'itself', name);
    assert.equal(await client.removeString(literal(decoy)), 'decoy', decoy);
  }
});

test('calls before connect or after quit reject with ConnectionError until connect', async () => {
  const idle = createClient({ host: '127.0.0.1', port: server.port });
  await assert.rejects(idle.getString('x'), ConnectionError);
  await idle.connect();
  assert.equal(await idle.storeInt64('quit_check', 5), true);
  await idle.quit();
  await assert.rejects(idle.getInt64('quit_check'), ConnectionError);
  await assert.rejects(idle.pipeline().getInt64('quit_check').exec(), ConnectionError);
  await idle.connect();
  assert.equal(await idle.removeInt64('quit_check'), 5n);
  await idle.quit();
});
