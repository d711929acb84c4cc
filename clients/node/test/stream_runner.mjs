// Runs a stream of commands, one JSON object a line on standard input, in
// order against the server at HOST PORT through this client, and prints one
// line per command, so that clients in other languages can be held to the
// same answers:
//
//   node stream_runner.mjs HOST PORT < stream.jsonl
//
// Commands: {"op":"store","kind":K,"name":S,"value":V},
// {"op":"get"|"remove","kind":K,"pattern":S} and {"op":"info","pattern":S},
// K one of "int64", "double", "string", "byte". V is a decimal string for
// int64, a number as the server reads it for double ("1.5", "1e300", "inf"),
// a JSON string for string and byte.
//
// Lines printed: "ok" (stored), "refused" (the server refused the STORE),
// "none" (no match), "int <decimal>", "double nan" or "double <16 lowercase
// hex digits of the IEEE-754 bits, big-endian>", "text <lowercase hex of the
// UTF-8 bytes>", "info <hex of the name's bytes> <string|int64|double>". An
// argument the client cannot send (a value beyond 64 bits, a text with a
// newline) is answered as the server answers ERROR: "refused" for a STORE,
// "none" for the others. A failure of the connection ends the run with
// status 1 and a line on standard error; a line that is no command, with 2.
import readline from 'node:readline';

import { ArgumentError, StoreRefused, createClient } from '../index.js';

const kindMethods = { int64: 'Int64', double: 'Double', string: 'String', byte: 'Byte' };

// The leading number of a text as the server's "%lf" reads it, or undefined
// when there is none: decimal or hexadecimal floating point, an infinity or
// a NaN; the rest of the text is ignored.
const leadingNumber =
  /^[ \t\n\v\f\r]*([+-]?)(?:(inf(?:inity)?|nan)|0x([0-9a-f]*)(?:\.([0-9a-f]*))?(?:p([+-]?[0-9]+))?|([0-9]*(?:\.[0-9]*)?(?:e[+-]?[0-9]+)?))/i;

function readDouble(text) {
  const found = leadingNumber.exec(text);
  const [, sign, word, hexWhole, hexFraction = '', hexExponent = '0', decimal] = found;
  const negative = sign === '-';
  if (word !== undefined) {
    if (word.toLowerCase() === 'nan') return NaN;
    return negative ? -Infinity : Infinity;
  }
  if (hexWhole !== undefined) {
    if (hexWhole === '' && hexFraction === '') return undefined;
    const digits = BigInt(`0x${hexWhole}${hexFraction}`);
    const value = Number(digits) * 2 ** (Number(hexExponent) - 4 * hexFraction.length);
    return negative ? -value : value;
  }
  if (!/[0-9]/.test(decimal.split(/e/i)[0])) return undefined;
  const value = Number(decimal);
  return negative ? -value : value;
}

function storedValue(kind, value) {
  if (kind === 'int64') {
    if (!/^[+-]?[0-9]+$/.test(value))
      throw new SyntaxError(`${JSON.stringify(value)} is no decimal`);
    return BigInt(value);
  }
  if (kind === 'double') return readDouble(value);
  return value;
}

function hex(text) {
  return Buffer.from(text, 'utf8').toString('hex');
}

function doubleBits(value) {
  if (Number.isNaN(value)) return 'nan';
  const view = new DataView(new ArrayBuffer(8));
  view.setFloat64(0, value, false);
  return view.getBigUint64(0, false).toString(16).padStart(16, '0');
}

function describe(kind, value) {
  if (value === null) return 'none';
  if (kind === 'int64') return `int ${value}`;
  if (kind === 'double') return `double ${doubleBits(value)}`;
  return `text ${hex(value)}`;
}

function method(op, kind) {
  const suffix = kindMethods[kind];
  if (suffix === undefined) throw new SyntaxError(`unknown kind ${JSON.stringify(kind)}`);
  return `${op}${suffix}`;
}

async function run(client, command) {
  const { op, kind } = command;
  if (op === 'store') {
    const value = storedValue(kind, command.value);
    if (value === undefined) return 'refused';
    try {
      await client[method(op, kind)](command.name, value);
      return 'ok';
    } catch (error) {
      if (error instanceof StoreRefused || error instanceof ArgumentError) return 'refused';
      throw error;
    }
  }
  try {
    if (op === 'info') {
      const info = await client.info(command.pattern);
      return info === null ? 'none' : `info ${hex(info.name)} ${info.kind}`;
    }
    if (op !== 'get' && op !== 'remove') throw new SyntaxError(`unknown op ${JSON.stringify(op)}`);
    return describe(kind, await client[method(op, kind)](command.pattern));
  } catch (error) {
    if (error instanceof ArgumentError) return 'none';
    throw error;
  }
}

async function main() {
  const [host, port] = process.argv.slice(2);
  if (host === undefined || !/^[0-9]+$/.test(port ?? '')) {
    process.stderr.write('usage: node stream_runner.mjs HOST PORT < stream.jsonl\n');
    return 2;
  }
  const client = createClient({ host, port: Number(port) });
  await client.connect();
  try {
    return await runLines(client);
  } finally {
    await client.quit().catch(() => {});
  }
}

async function runLines(client) {
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of lines) {
    if (line.trim() === '') continue;
    let command;
    try {
      command = JSON.parse(line);
    } catch {
      process.stderr.write(`stream_runner: not a command: ${line}\n`);
      return 2;
    }
    process.stdout.write(`${await run(client, command)}\n`);
  }
  return 0;
}

main().then(
  (status) => {
    process.exitCode = status;
  },
  (error) => {
    process.stderr.write(`stream_runner: ${error.name}: ${error.message}\n`);
    process.exitCode = error instanceof SyntaxError ? 2 : 1;
  },
);
