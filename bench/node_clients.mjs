// node_clients.mjs: the Node.js client against quarn-data beside node-redis
// against Redis, over one loopback connection each, one request at a time and
// pipelined. A benchmark, not a test: it prints a table and asserts nothing
// about speed.
//
// Starts its own quarn-data (the build's binary) and redis-server on free
// ports of 127.0.0.1 (Redis with no persistence, in a scratch directory),
// runs every workload against both in interleaved rounds, alternating which
// goes first, and stops both servers by their pids however it ends. Each run
// is bounded by a request count and a time limit. The table gives the median
// requests per second of the rounds, and the client's own CPU time per
// request (user + system of this process, which runs nothing else).
//
//   bash bench/node_clients.sh            # sets NODE_PATH for Debian's node-redis
//   ROUNDS=7 SECONDS_PER_RUN=3 bash bench/node_clients.sh
//
// Settings (environment): BUILD (build directory, default build), ROUNDS
// (default 5), SECONDS_PER_RUN (time limit of one run, default 2),
// REQUESTS_PER_RUN (default 1000000), DEPTH (requests per pipelined batch,
// default 16), REDIS_SERVER (default redis-server).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import * as quarn from '../clients/node/index.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const settings = {
  build: process.env.BUILD ?? 'build',
  rounds: Number(process.env.ROUNDS ?? 5),
  seconds: Number(process.env.SECONDS_PER_RUN ?? 2),
  requests: Number(process.env.REQUESTS_PER_RUN ?? 1000000),
  depth: Number(process.env.DEPTH ?? 16),
  redisServer: process.env.REDIS_SERVER ?? 'redis-server',
};
const value = 'v'.repeat(32);

const children = new Set();

function startProcess(command, args, readyPattern) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  child.once('exit', () => children.delete(child));
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${command} did not start: ${seen}`)), 10000);
    const look = (chunk) => {
      seen += chunk;
      const found = readyPattern.exec(seen);
      if (found === null) return;
      clearTimeout(timer);
      child.stdout.resume();
      child.stderr.resume();
      resolve({ child, found });
    };
    child.stdout.setEncoding('utf8').on('data', look);
    child.stderr.setEncoding('utf8').on('data', look);
    child.once('exit', (code) => reject(new Error(`${command} ended (${code}): ${seen}`)));
  });
}

function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    process.kill(child.pid, 'SIGTERM');
  });
}

async function freePort() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

async function startQuarn() {
  const binary = path.resolve(root, settings.build, 'quarn-data');
  const { child, found } = await startProcess(
    binary,
    ['-b', '127.0.0.1', '-p', '0', '-q', '-s', '1000'],
    /listening on port (\d+)/,
  );
  return { child, port: Number(found[1]) };
}

async function startRedis(scratch) {
  const port = await freePort();
  const args = ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no'];
  args.push('--dir', scratch, '--daemonize', 'no', '--protected-mode', 'yes');
  const { child } = await startProcess(settings.redisServer, args, /Ready to accept connections/);
  return { child, port };
}

// One run: issue requests as the mode says until the count or the time is
// reached. Returns requests per second and client CPU microseconds a request.
async function measure(batch) {
  const perBatch = batch.size;
  const deadline = performance.now() + settings.seconds * 1000;
  let done = 0;
  const startCpu = process.cpuUsage();
  const start = performance.now();
  while (done < settings.requests) {
    await batch.run();
    done += perBatch;
    if ((done & 1023) < perBatch && performance.now() > deadline) break;
  }
  const elapsed = (performance.now() - start) / 1000;
  const cpu = process.cpuUsage(startCpu);
  return { rate: done / elapsed, cpuMicros: (cpu.user + cpu.system) / done };
}

// The calls of each side that the workloads use: quarn-data's through its
// client, Redis's GET, SET and DEL through node-redis.
function quarnCalls(client) {
  return {
    get: (key) => client.getString(key),
    store: (key, text) => client.storeString(key, text),
    remove: (key) => client.removeString(key),
    pipelineOfGets: (key, depth) => {
      const pipeline = client.pipeline();
      for (let i = 0; i < depth; i += 1) pipeline.getString(key);
      return pipeline.exec();
    },
  };
}

function redisCalls(client) {
  return {
    get: (key) => client.get(key),
    store: (key, text) => client.set(key, text),
    remove: (key) => client.del(key),
    pipelineOfGets: (key, depth) => {
      const multi = client.multi();
      for (let i = 0; i < depth; i += 1) multi.get(key);
      return multi.execAsPipeline();
    },
  };
}

// The workloads: a GET of a stored value, and a STORE and its REMOVE (Redis:
// SET and DEL), one at a time; GETs issued together, and in an explicit
// pipeline.
function workloads(calls, depth) {
  const gets = Array.from({ length: depth });
  return {
    'get, one at a time': { size: 1, run: () => calls.get('bench_key') },
    'store+remove, one at a time': {
      size: 2,
      run: async () => {
        await calls.store('bench_new', value);
        await calls.remove('bench_new');
      },
    },
    [`get, ${depth} issued together`]: {
      size: depth,
      run: () => Promise.all(gets.map(() => calls.get('bench_key'))),
    },
    [`get, pipeline of ${depth}`]: {
      size: depth,
      run: () => calls.pipelineOfGets('bench_key', depth),
    },
  };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function format(number, digits = 0) {
  return number.toLocaleString('en-US', {
    maximumFractionDigits: digits,
    minimumFractionDigits: digits,
  });
}

async function main() {
  const require = createRequire(import.meta.url);
  const redis = require('redis');
  const scratch = mkdtempSync(path.join(os.tmpdir(), 'quarn-node-bench-'));
  try {
    const quarnServer = await startQuarn();
    const redisServer = await startRedis(scratch);
    const ours = quarn.createClient({ host: '127.0.0.1', port: quarnServer.port });
    await ours.connect();
    await ours.storeString('bench_key', value);
    const theirs = redis.createClient({ socket: { host: '127.0.0.1', port: redisServer.port } });
    theirs.on('error', (error) => process.stderr.write(`node-redis: ${error.message}\n`));
    await theirs.connect();
    await theirs.set('bench_key', value);

    const sides = {
      quarn: workloads(quarnCalls(ours), settings.depth),
      redis: workloads(redisCalls(theirs), settings.depth),
    };
    // A short warm-up of each, so that the first round is not the compiler's.
    for (const workloads of Object.values(sides)) {
      for (const workload of Object.values(workloads)) {
        for (let i = 0; i < 2000; i += 1) await workload.run();
      }
    }
    const results = {};
    for (let round = 0; round < settings.rounds; round += 1) {
      for (const name of Object.keys(sides.quarn)) {
        const order = round % 2 === 0 ? ['quarn', 'redis'] : ['redis', 'quarn'];
        for (const side of order) {
          const outcome = await measure(sides[side][name]);
          ((results[name] ??= {})[side] ??= []).push(outcome);
        }
      }
    }
    await ours.quit();
    await theirs.quit();
    await stopProcess(quarnServer.child);
    await stopProcess(redisServer.child);

    console.log(
      `one connection each, ${settings.rounds} interleaved rounds of at most ${settings.seconds} s, medians`,
    );
    console.log(
      '| workload | quarn-data client req/s | node-redis req/s | ratio | quarn-data client CPU µs/req | node-redis CPU µs/req |',
    );
    console.log('|---|---:|---:|---:|---:|---:|');
    for (const [name, bySide] of Object.entries(results)) {
      const rate = (side) => median(bySide[side].map((outcome) => outcome.rate));
      const cpu = (side) => median(bySide[side].map((outcome) => outcome.cpuMicros));
      console.log(
        `| ${name} | ${format(rate('quarn'))} | ${format(rate('redis'))} | ${format(rate('quarn') / rate('redis'), 2)} | ${format(cpu('quarn'), 2)} | ${format(cpu('redis'), 2)} |`,
      );
    }
  } finally {
    await Promise.all([...children].map(stopProcess));
    rmSync(scratch, { recursive: true, force: true });
  }
}

main().catch((error) => {
  process.stderr.write(`node_clients: ${error.stack ?? error}\n`);
  process.exitCode = 1;
});
