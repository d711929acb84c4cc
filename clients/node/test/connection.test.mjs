// The life of a connection: the eleventh connection, a restart of the
// server, which requests are sent again when a connection breaks, a server
// that never answers, replies out of step, and LOGOUT.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  ArgumentError,
  ConnectionError,
  ProtocolError,
  ServerFull,
  TimeoutError,
  createClient,
} from '../index.js';
import { readBytes, startFakeServer, startServer } from './support/server.mjs';

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function clientOf(port, timeout = 2000) {
  return createClient({ host: '127.0.0.1', port, timeout });
}

test('the eleventh connection gets ServerFull until one of the ten quits', async () => {
  const server = await startServer();
  const ten = [];
  try {
    for (let i = 0; i < 10; i += 1) {
      const client = clientOf(server.port);
      await client.connect();
      assert.equal(await client.storeInt64(`slot${i}`, i), true);
      ten.push(client);
    }
    const eleventh = clientOf(server.port);
    await eleventh.connect();
    await assert.rejects(eleventh.getInt64('slot0'), ServerFull);
    await assert.rejects(eleventh.storeInt64('late', 1), ServerFull);
    await assert.rejects(eleventh.info('slot0'), ServerFull);

    await ten.shift().quit();
    // The server frees the slot once the connection's thread has ended.
    let value;
    for (let tries = 0; tries < 100 && value === undefined; tries += 1) {
      value = await eleventh.getInt64('slot9').catch((error) => {
        assert.ok(error instanceof ServerFull, error.message);
        return pause(20);
      });
    }
    assert.equal(value, 9n);
    await eleventh.quit();
  } finally {
    await Promise.all(ten.map((client) => client.quit()));
    await server.stop();
  }
});

test('after a restart of the server the next calls connect again', async () => {
  const first = await startServer();
  let second;
  const client = clientOf(first.port);
  try {
    await client.connect();
    assert.equal(await client.storeInt64('before', 1), true);
    // The new server binds the same port beside the old one, so no other
    // process can take it in between; the old one then ends.
    second = await startServer({ port: first.port });
    await first.stop();
    await pause(50);
    const again = await Promise.all([
      client.getInt64('before'),
      client.storeInt64('after', 2),
      client.getInt64('after'),
    ]);
    assert.deepEqual(again, [null, true, 2n]);
  } finally {
    await client.quit();
    await first.stop();
    await second?.stop();
  }
});

// A server whose first connection answers the first request with OK and
// then ends the way given; every later connection answers what laterReply
// gives for the bytes it received.
async function breakingServer(ending, laterReply) {
  return startFakeServer(async (socket, index) => {
    if (index > 0) {
      socket.on('data', (chunk) => socket.write(laterReply(chunk.toString())));
      return;
    }
    await readBytes(socket, 'STORE INT64\nwarm\n1\n'.length);
    socket.write('OK\n');
    await readBytes(socket, 1);
    ending(socket);
  });
}

const endings = {
  'closed by the server': (socket) => socket.end(),
  'reset by the server': (socket) => socket.resetAndDestroy(),
  'closed in the middle of a reply': (socket) => socket.end('par'),
  'closed after the first line of three': (socket) => socket.end('a\n'),
};

test('a broken connection sends a GET or GET INFO again once, never a STORE or REMOVE', async () => {
  // how the connection ends, the call, and its outcome: a value, or an error
  // class when the call is not sent again
  const cases = [
    ['closed by the server', (c) => c.getString('a'), 'again'],
    ['reset by the server', (c) => c.getString('a'), 'again'],
    ['closed by the server', (c) => c.info('a'), { name: 'a', kind: 'double' }],
    ['closed by the server', (c) => c.storeString('a', 'b'), ConnectionError],
    ['reset by the server', (c) => c.storeInt64('a', 2), ConnectionError],
    ['closed by the server', (c) => c.removeInt64('a'), ConnectionError],
    ['closed in the middle of a reply', (c) => c.getString('a'), ConnectionError],
    ['closed after the first line of three', (c) => c.info('a'), ConnectionError],
  ];
  const laterReply = (request) => (request.startsWith('GET INFO') ? 'a\nDOUBLE\nOK\n' : 'again\n');
  for (const [ending, call, outcome] of cases) {
    const fake = await breakingServer(endings[ending], laterReply);
    const client = clientOf(fake.port);
    try {
      await client.connect();
      assert.equal(await client.storeInt64('warm', 1), true);
      if (typeof outcome === 'function') {
        await assert.rejects(call(client), outcome, `${ending}: ${call}`);
        assert.equal(fake.connections(), 1, 'it was sent again');
        assert.equal(await client.getString('next'), 'again', 'the next call connects again');
      } else {
        assert.deepEqual(await call(client), outcome, `${ending}: ${call}`);
      }
      assert.equal(fake.connections(), 2);
    } finally {
      await fake.close();
    }
  }
});

test('a GET is sent again only once: a second connection closed unserved is ServerFull', async () => {
  const fake = await startFakeServer(async (socket) => {
    await readBytes(socket, 1);
    socket.end();
  });
  const client = clientOf(fake.port);
  try {
    await client.connect();
    await assert.rejects(client.getString('a'), ServerFull);
    assert.equal(fake.connections(), 2);
  } finally {
    await fake.close();
  }
});

test('a server that never answers gives TimeoutError, and the next call connects again', async () => {
  const fake = await startFakeServer((socket, index) => {
    if (index > 0) socket.on('data', () => socket.write('OK\n'));
  });
  const client = clientOf(fake.port, 200);
  try {
    await client.connect();
    // Idle for longer than the time-out first: only a wait for a reply counts.
    await pause(300);
    const waiting = [client.getString('a'), client.storeInt64('b', 1)];
    await assert.rejects(waiting[0], TimeoutError);
    await assert.rejects(waiting[1], TimeoutError);
    assert.equal(await client.storeInt64('c', 1), true);
    assert.equal(fake.connections(), 2);
  } finally {
    await fake.close();
  }
});

test('a reply out of step rejects with ProtocolError and closes the connection', async () => {
  // the call, and the reply lines of the first connection
  const cases = [
    [(c) => c.storeInt64('a', 1), 'YES\n'],
    [(c) => c.getInt64('a'), '12x\n'],
    [(c) => c.getInt64('a'), '9223372036854775808\n'],
    [(c) => c.getInt64('a'), '\n'],
    [(c) => c.getDouble('a'), '1.5\n'],
    [(c) => c.getDouble('a'), 'infinity\n'],
    [(c) => c.info('a'), 'a\nBYTE\nOK\n'],
    [(c) => c.info('a'), 'a\nINT64\nERROR\n'],
    [(c) => c.getString('a'), `${'x'.repeat(10241)}`],
  ];
  for (const [call, reply] of cases) {
    const fake = await startFakeServer((socket, index) => {
      socket.on('data', () => socket.write(index === 0 ? reply : 'OK\n'));
    });
    const client = clientOf(fake.port);
    try {
      await client.connect();
      // A request behind the one out of step is out of step too.
      const outOfStep = call(client);
      const behind = client.getString('b');
      await assert.rejects(outOfStep, ProtocolError, reply.slice(0, 40));
      await assert.rejects(behind, ProtocolError);
      assert.equal(await client.storeInt64('next', 1), true);
      assert.equal(fake.connections(), 2);
    } finally {
      await fake.close();
    }
  }
});

test('a line that no request awaits closes the connection; the next call connects again', async () => {
  const fake = await startFakeServer((socket, index) => {
    if (index === 0) socket.write('unasked\n');
    socket.on('data', () => socket.write('OK\n'));
  });
  const client = clientOf(fake.port);
  try {
    await client.connect();
    await pause(50);
    assert.equal(await client.storeInt64('next', 1), true);
    assert.equal(fake.connections(), 2);
  } finally {
    await fake.close();
  }
});

test('the default host, localhost, reaches a server listening on 127.0.0.1 alone', async () => {
  const server = await startServer();
  const client = createClient({ port: server.port });
  try {
    await client.connect();
    assert.equal(await client.storeInt64('local', 1), true);
    assert.equal(await client.removeInt64('local'), 1n);
  } finally {
    await client.quit();
    await server.stop();
  }
});

test('a server that cannot be connected to gives ConnectionError', async () => {
  const fake = await startFakeServer(() => {});
  const { port } = fake;
  await fake.close();
  const client = clientOf(port);
  await assert.rejects(client.connect(), ConnectionError);
  await assert.rejects(client.getString('a'), ConnectionError);
});

test('options that are no host, port or time-out throw ArgumentError', () => {
  const cases = [
    { host: '' },
    { host: 7 },
    { port: 0 },
    { port: 65536 },
    { port: '2020' },
    { timeout: 0 },
    { timeout: -1 },
    { timeout: NaN },
    { timeout: 2 ** 31 },
  ];
  for (const options of cases) {
    assert.throws(() => createClient(options), ArgumentError, JSON.stringify(options));
  }
});

test('quit sends LOGOUT after the requests before it and waits for the close', async () => {
  const received = [];
  const fake = await startFakeServer((socket) => {
    socket.on('data', (chunk) => {
      received.push(chunk);
      if (!Buffer.concat(received).toString().endsWith('LOGOUT\n')) return;
      socket.end('v\n');
    });
  });
  const client = clientOf(fake.port);
  try {
    await client.connect();
    const value = client.getString('a');
    await client.quit();
    assert.equal(await value, 'v');
    assert.equal(Buffer.concat(received).toString(), 'GET STRING\na\nLOGOUT\n');
    await assert.rejects(client.getString('a'), ConnectionError);
  } finally {
    await fake.close();
  }
});

test('a server that does not close after LOGOUT gives TimeoutError, and the client is closed', async () => {
  const fake = await startFakeServer(() => {});
  const client = clientOf(fake.port, 200);
  try {
    await client.connect();
    await assert.rejects(client.quit(), TimeoutError);
    await assert.rejects(client.getString('a'), ConnectionError);
  } finally {
    await fake.close();
  }
});
