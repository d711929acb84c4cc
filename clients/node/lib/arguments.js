// Turns the arguments of a call into the lines of a request: checks that each
// name, pattern and value can travel as one protocol line, writes numbers as
// the server reads them, and escapes a name into a pattern. Pure functions;
// they throw ArgumentError and touch nothing else.
import { ArgumentError } from './errors.js';

// The longest name, pattern or value line the server reads, in bytes, its
// newline not counted. A longer line ends the connection without a reply.
export const longestArgumentLine = 511;

const int64Lowest = -(2n ** 63n);
const int64Highest = 2n ** 63n - 1n;

// A newline or a NUL, or a UTF-16 surrogate without its partner: either ends
// the line early or has no UTF-8 form.
const untravellable =
  /[\n\0]|[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

function describe(value) {
  return value === null ? 'null' : typeof value;
}

// A string is checked as its UTF-8 bytes; a Uint8Array (a Buffer among them)
// is copied by the caller's request text, so it may be reused at once.
// Returns the line as a string or a Buffer.
export function argumentLine(value, role) {
  if (typeof value === 'string') {
    if (value.length > longestArgumentLine) throw tooLong(role, value.length);
    if (untravellable.test(value)) {
      throw new ArgumentError(`the ${role} holds a newline, a NUL or a lone surrogate`);
    }
    // A UTF-16 unit takes at most three bytes.
    if (value.length * 3 > longestArgumentLine) {
      const bytes = Buffer.byteLength(value, 'utf8');
      if (bytes > longestArgumentLine) throw tooLong(role, bytes);
    }
    return value;
  }
  if (value instanceof Uint8Array) {
    const bytes = Buffer.isBuffer(value)
      ? value
      : Buffer.from(value.buffer, value.byteOffset, value.byteLength);
    if (bytes.length > longestArgumentLine) throw tooLong(role, bytes.length);
    if (bytes.indexOf(10) !== -1 || bytes.indexOf(0) !== -1) {
      throw new ArgumentError(`the ${role} holds a newline or a NUL byte`);
    }
    return bytes;
  }
  throw new ArgumentError(`the ${role} must be a string or a Uint8Array, not ${describe(value)}`);
}

function tooLong(role, bytes) {
  return new ArgumentError(
    `the ${role} takes ${bytes} bytes; a line holds at most ${longestArgumentLine}`,
  );
}

// A bigint in the signed 64-bit range, or a number that is a safe integer, in
// decimal.
export function int64Line(value) {
  if (typeof value === 'bigint') {
    if (value < int64Lowest || value > int64Highest) {
      throw new ArgumentError(`${value} is outside the signed 64-bit range`);
    }
    return value.toString();
  }
  if (typeof value === 'number' && Number.isSafeInteger(value)) return value.toString();
  if (typeof value === 'number') {
    throw new ArgumentError(`${value} is no safe integer; pass a bigint for larger ones`);
  }
  throw new ArgumentError(`an int64 value must be a bigint or a number, not ${describe(value)}`);
}

// The shortest text that reads back as the same number; the server reads
// "inf", "-inf" and "nan" but not JavaScript's names for them.
export function doubleLine(value) {
  if (typeof value !== 'number') {
    throw new ArgumentError(`a double value must be a number, not ${describe(value)}`);
  }
  if (Number.isNaN(value)) return 'nan';
  if (value === Infinity) return 'inf';
  if (value === -Infinity) return '-inf';
  if (Object.is(value, -0)) return '-0';
  return value.toString();
}

// Every character that means something in an ECMAScript pattern; the server
// reads any of them escaped as itself.
const patternSyntax = /[\\^$.*+?()[\]{}|/-]/g;

export function literal(text) {
  if (typeof text !== 'string') {
    throw new ArgumentError(`literal takes a string, not ${describe(text)}`);
  }
  return text.replace(patternSyntax, '\\$&');
}

const newline = Buffer.from('\n');

// The bytes of one request: the command line and each argument line. A
// string when every argument is one, so that a batch of them is encoded once.
export function requestText(commandLine, first, second) {
  if (typeof first === 'string' && (second === undefined || typeof second === 'string')) {
    return second === undefined
      ? `${commandLine}\n${first}\n`
      : `${commandLine}\n${first}\n${second}\n`;
  }
  const parts = [Buffer.from(`${commandLine}\n`), Buffer.from(first), newline];
  if (second !== undefined) parts.push(Buffer.from(second), newline);
  return Buffer.concat(parts);
}
