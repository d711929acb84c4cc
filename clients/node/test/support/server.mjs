// The test harness of the Node.js client: starts the server binary of this
// build (QUARN_DATA_SERVER, else build/quarn-data of the tree) on a free
// loopback port and stops it by its pid, and runs scripted fake servers on
// loopback. Every wait is bounded, so a silent process fails a test instead
// of hanging it.
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const serverBinary =
  process.env.QUARN_DATA_SERVER ?? path.resolve(here, '../../../../build/quarn-data');

const startLimitMs = 10000;
const stopLimitMs = 10000;

// Starts the server on 127.0.0.1 with extra arguments (a table size, say).
// port 0 lets the system choose; a given port is passed 65536 higher, which
// the server cuts to the same port but reports as it does a chosen one, so
// that every start ends with the line "listening on port N".
export async function startServer({ port = 0, args = [] } = {}) {
  const portArgument = String(port === 0 ? 0 : port + 65536);
  const child = spawn(serverBinary, ['-b', '127.0.0.1', '-p', portArgument, '-q', ...args], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const listening = await new Promise((resolve, reject) => {
    let errors = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the server did not listen within ${startLimitMs} ms: ${errors}`));
    }, startLimitMs);
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      errors += text;
      const found = /listening on port (\d+)/.exec(errors);
      if (found === null) return;
      clearTimeout(timer);
      resolve(Number(found[1]));
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`the server ended (${code ?? signal}) before listening: ${errors}`));
    });
    child.once('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
  child.stderr.resume();
  return { port: listening, stop: () => stopProcess(child) };
}

// SIGTERM to the child's own pid, then waits for it to end.
function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the server did not end within ${stopLimitMs} ms of SIGTERM`));
    }, stopLimitMs);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    process.kill(child.pid, 'SIGTERM');
  });
}

// A scripted server on 127.0.0.1: onConnection(socket, index) runs for each
// connection, numbered from 0. close() ends every connection and the
// listener.
export async function startFakeServer(onConnection) {
  const sockets = new Set();
  let count = 0;
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    onConnection(socket, count++);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    connections: () => count,
    close: () =>
      new Promise((resolve) => {
        for (const socket of sockets) socket.destroy();
        server.close(() => resolve());
      }),
  };
}

// Collects what a connection sends until it holds want bytes; resolves with
// the chunks as they arrived.
export function readBytes(socket, want) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let length = 0;
    const timer = setTimeout(
      () => reject(new Error(`only ${length} of ${want} bytes came`)),
      startLimitMs,
    );
    socket.on('data', function collect(chunk) {
      chunks.push(chunk);
      length += chunk.length;
      if (length < want) return;
      clearTimeout(timer);
      socket.off('data', collect);
      resolve(chunks);
    });
  });
}
