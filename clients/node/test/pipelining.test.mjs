// Requests that travel together: those issued in one tick leave in one
// write, an explicit pipeline too, and replies are matched in order however
// the bytes are cut into chunks.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, test } from 'node:test';

import { StoreRefused, createClient } from '../index.js';
import { readBytes, startFakeServer, startServer } from './support/server.mjs';

// A batch, the bytes it sends and the replies a server gives it.
const batchRequests =
  'STORE INT64\nn\n-7\n' +
  'GET STRING\ns\n' +
  'GET INT64\nmissing\n' +
  'GET INFO\nn\n' +
  'GET DOUBLE\nd\n' +
  'STORE STRING\nfull\nv\n' +
  'REMOVE DOUBLE\nd\n';
const batchReplies = 'OK\ntext\nERROR\nn\nINT64\nOK\n       inf\nERROR\n-0.5000000000\n';

// A server that answers only once the whole batch has arrived, so that a
// client waiting for a reply before sending on would time out; it records
// the chunks the batch came in.
async function batchServer() {
  const arrivals = [];
  const fake = await startFakeServer(async (socket) => {
    const chunks = await readBytes(socket, batchRequests.length);
    arrivals.push(chunks);
    socket.write(batchReplies);
  });
  return { fake, arrivals };
}

// Counts the writes of every socket connected to port, the client's: the
// chunks the server receives cannot tell one write from several made in the
// same tick, since it reads only after all of them.
function countWrites(port) {
  const write = net.Socket.prototype.write;
  const counted = { writes: 0, restore: () => (net.Socket.prototype.write = write) };
  net.Socket.prototype.write = function countedWrite(...args) {
    if (this.remotePort === port) counted.writes += 1;
    return write.apply(this, args);
  };
  return counted;
}

// Runs issue(client) against the batch server and checks that the batch took
// one write and that its results, values or errors, are the replies in order.
async function expectBatchInOneWrite(issue) {
  const { fake, arrivals } = await batchServer();
  const client = createClient({ host: '127.0.0.1', port: fake.port, timeout: 2000 });
  const counted = countWrites(fake.port);
  try {
    await client.connect();
    const results = await issue(client);
    assert.equal(counted.writes, 1, 'the batch took more than one write');
    assert.equal(arrivals.length, 1);
    assert.equal(arrivals[0].length, 1, 'the batch came in more than one piece');
    assert.equal(arrivals[0][0].toString(), batchRequests);
    assert.deepEqual(results.slice(0, 5), [
      true,
      'text',
      null,
      { name: 'n', kind: 'int64' },
      Infinity,
    ]);
    assert.ok(results[5] instanceof StoreRefused);
    assert.equal(results[6], -0.5);
  } finally {
    counted.restore();
    await fake.close();
  }
}

test('calls issued in one tick travel in one write and get their replies in order', async () => {
  await expectBatchInOneWrite(async (client) => {
    const settled = await Promise.allSettled([
      client.storeInt64('n', -7),
      client.getString('s'),
      client.getInt64('missing'),
      client.info('n'),
      client.getDouble('d'),
      client.storeString('full', 'v'),
      client.removeDouble('d'),
    ]);
    return settled.map((result) => (result.status === 'fulfilled' ? result.value : result.reason));
  });
});

test('an explicit pipeline is one write and gives each value, null or StoreRefused in order', async () => {
  await expectBatchInOneWrite(async (client) => {
    const pipeline = client
      .pipeline()
      .storeInt64('n', -7n)
      .getString('s')
      .getInt64('missing')
      .info('n')
      .getDouble('d')
      .storeString('full', 'v')
      .removeDouble('d');
    assert.equal(pipeline.length, 7);
    const results = await pipeline.exec();
    assert.equal(pipeline.length, 0);
    return results;
  });
});

test('replies cut into chunks anywhere are read as the same lines', async () => {
  const name = 'é名';
  const replies = Buffer.from(`OK\nvalüe ✓\n9223372036854775807\n${name}\nSTRING\nOK\n`);
  const requests = 'STORE BYTE\nb\nx\nGET STRING\nv\nGET INT64\nmax\n' + `GET INFO\n${name}\n`;
  // One chunk per byte, cutting the UTF-8 characters too, each sent on its
  // own turn of the event loop.
  const fake = await startFakeServer(async (socket) => {
    socket.setNoDelay(true);
    await readBytes(socket, Buffer.byteLength(requests));
    for (const byte of replies) {
      socket.write(Buffer.from([byte]));
      await new Promise((resolve) => setImmediate(resolve));
    }
  });
  const client = createClient({ host: '127.0.0.1', port: fake.port, timeout: 2000 });
  try {
    await client.connect();
    const results = await Promise.all([
      client.storeByte('b', 'x'),
      client.getString('v'),
      client.getInt64('max'),
      client.info(name),
    ]);
    assert.deepEqual(results, [true, 'valüe ✓', 9223372036854775807n, { name, kind: 'string' }]);
  } finally {
    await fake.close();
  }
});

let server;
let client;

before(async () => {
  server = await startServer({ args: ['-s', '1000'] });
  client = createClient({ host: '127.0.0.1', port: server.port });
  await client.connect();
});

after(async () => {
  await client.quit();
  await server.stop();
});

// The same requests issued as a pipeline, all at once and one at a time give
// the same results, each its own.
test('pipelined requests to the server answer as the same requests one at a time', async () => {
  const count = 300;
  const steps = [];
  for (let i = 0; i < count; i += 1) {
    steps.push(['storeInt64', `p${i}`, BigInt(i) * 1000000007n]);
    steps.push(['storeString', `q${i}`, `text ${i}`]);
    steps.push(['getInt64', `p${i}`]);
    steps.push(['getString', `q${i - 1}`]);
    steps.push(['info', `q${i}`]);
    steps.push(['removeInt64', `p${i}`]);
    steps.push(['removeString', `q${i}`]);
  }
  const oneAtATime = [];
  for (const [method, ...args] of steps) oneAtATime.push(await client[method](...args));

  const pipeline = client.pipeline();
  for (const [method, ...args] of steps) pipeline[method](...args);
  const batched = await pipeline.exec();

  const together = await Promise.all(steps.map(([method, ...args]) => client[method](...args)));

  assert.equal(oneAtATime.length, steps.length);
  assert.equal(oneAtATime[2], 0n);
  assert.equal(oneAtATime[steps.length - 5], 299n * 1000000007n);
  assert.deepEqual(oneAtATime[4], { name: 'q0', kind: 'string' });
  assert.deepEqual(batched, oneAtATime);
  assert.deepEqual(together, oneAtATime);
});

test('an empty pipeline gives an empty list and sends nothing', async () => {
  assert.deepEqual(await client.pipeline().exec(), []);
  assert.equal(await client.storeInt64('after_empty', 1), true);
  assert.equal(await client.removeInt64('after_empty'), 1n);
});
