// Reads the reply lines of the server: what each kind of request expects, and
// the parsing of a value line into the value a call returns. Pure functions
// over one line's bytes; they touch nothing else.

// How the reply of a request is read.
export const replyKind = Object.freeze({
  ack: 0, // a STORE: OK, or ERROR for a refusal
  text: 1, // a GET or REMOVE of a STRING or BYTE: the text, or ERROR
  int64: 2, // of an INT64: a decimal integer, or ERROR
  double: 3, // of a DOUBLE: ten decimals right-aligned in ten characters, or ERROR
  info: 4, // GET INFO: the name, the kind and OK, or ERROR alone
  logout: 5, // LOGOUT: no line at all, the server closes the stream
});

// The longest reply line read, its newline not counted; a longer one is out
// of step. The longest the server sends is a double's, 321 bytes.
export const longestReplyLine = 10240;

const letterO = 0x4f;
const letterK = 0x4b;

export function isOk(buffer, start, end) {
  return end - start === 2 && buffer[start] === letterO && buffer[start + 1] === letterK;
}

export function isError(buffer, start, end) {
  return end - start === 5 && buffer.toString('latin1', start, end) === 'ERROR';
}

const integerLine = /^-?[0-9]{1,19}$/;

// A bigint, or undefined when the line is no integer of 64 bits.
export function parseInt64(buffer, start, end) {
  const line = buffer.toString('latin1', start, end);
  if (!integerLine.test(line)) return undefined;
  const value = BigInt(line);
  return BigInt.asIntN(64, value) === value ? value : undefined;
}

// "%10.10f" pads to ten characters, so an infinity or a NaN comes with
// leading blanks; the C library may sign a NaN.
const doubleLine = /^ *(?:(-?[0-9]+\.[0-9]{10})|(-?inf)|-?nan)$/;

// A number, or undefined when the line is none the server writes.
export function parseDouble(buffer, start, end) {
  const match = doubleLine.exec(buffer.toString('latin1', start, end));
  if (match === null) return undefined;
  if (match[1] !== undefined) return Number(match[1]);
  if (match[2] !== undefined) return match[2] === 'inf' ? Infinity : -Infinity;
  return NaN;
}

// The server's names of the kinds GET INFO tells, and the client's.
const infoKinds = new Map([
  ['STRING', 'string'],
  ['INT64', 'int64'],
  ['DOUBLE', 'double'],
]);

// "string", "int64" or "double"; undefined for any other line.
export function parseInfoKind(buffer, start, end) {
  return infoKinds.get(buffer.toString('latin1', start, end));
}
