// The client of the quarn-data line protocol: one TCP connection, a queue of
// the requests whose replies are awaited, and the commands as methods. Touches
// its own socket and timers only.
//
// Requests issued in the same tick leave in one write (flushed on
// process.nextTick), and the server answers them in order, so each reply line
// goes to the oldest request still awaiting one. A connection that breaks is
// opened again by the next call; a GET or GET INFO that had none of its reply
// when it broke is sent once more on the new connection, a STORE or REMOVE
// never is.
import net from 'node:net';

import { argumentLine, doubleLine, int64Line, requestText } from './arguments.js';
import {
  ArgumentError,
  ConnectionError,
  ProtocolError,
  ServerFull,
  StoreRefused,
  TimeoutError,
} from './errors.js';
import {
  isError,
  isOk,
  longestReplyLine,
  parseDouble,
  parseInfoKind,
  parseInt64,
  replyKind,
} from './replies.js';

// The one step each command method takes, named so that it stays out of the
// public interface.
const issue = Symbol('issue');

const defaultOptions = Object.freeze({ host: 'localhost', port: 2020, timeout: 5000 });

const textValue = (value) => argumentLine(value, 'value');

// What each command sends and how its reply is read. value turns the value
// argument of a STORE into its line; the other commands take a pattern alone.
// retried: whether a request that got none of its reply on a connection that
// broke may be sent again (it changes nothing).
function command(line, reply, value, retried) {
  return Object.freeze({ line, reply, value, retried });
}

const commands = Object.freeze({
  storeString: command('STORE STRING', replyKind.ack, textValue, false),
  storeByte: command('STORE BYTE', replyKind.ack, textValue, false),
  storeInt64: command('STORE INT64', replyKind.ack, int64Line, false),
  storeDouble: command('STORE DOUBLE', replyKind.ack, doubleLine, false),
  getString: command('GET STRING', replyKind.text, null, true),
  getByte: command('GET BYTE', replyKind.text, null, true),
  getInt64: command('GET INT64', replyKind.int64, null, true),
  getDouble: command('GET DOUBLE', replyKind.double, null, true),
  removeString: command('REMOVE STRING', replyKind.text, null, false),
  removeByte: command('REMOVE BYTE', replyKind.text, null, false),
  removeInt64: command('REMOVE INT64', replyKind.int64, null, false),
  removeDouble: command('REMOVE DOUBLE', replyKind.double, null, false),
  info: command('GET INFO', replyKind.info, null, true),
});

const logout = command('LOGOUT', replyKind.logout, null, false);

// The bytes of one request; throws ArgumentError when an argument cannot
// travel.
function encodeRequest(exchange, first, second) {
  if (exchange.value === null) return requestText(exchange.line, argumentLine(first, 'pattern'));
  return requestText(exchange.line, argumentLine(first, 'name'), exchange.value(second));
}

// The commands, shared by the client (each call a promise of its reply) and
// the pipeline (each call adds a request to the batch).
class Commands {
  storeString(name, text) {
    return this[issue](commands.storeString, name, text);
  }
  storeByte(name, text) {
    return this[issue](commands.storeByte, name, text);
  }
  storeInt64(name, value) {
    return this[issue](commands.storeInt64, name, value);
  }
  storeDouble(name, value) {
    return this[issue](commands.storeDouble, name, value);
  }
  getString(pattern) {
    return this[issue](commands.getString, pattern);
  }
  getByte(pattern) {
    return this[issue](commands.getByte, pattern);
  }
  getInt64(pattern) {
    return this[issue](commands.getInt64, pattern);
  }
  getDouble(pattern) {
    return this[issue](commands.getDouble, pattern);
  }
  removeString(pattern) {
    return this[issue](commands.removeString, pattern);
  }
  removeByte(pattern) {
    return this[issue](commands.removeByte, pattern);
  }
  removeInt64(pattern) {
    return this[issue](commands.removeInt64, pattern);
  }
  removeDouble(pattern) {
    return this[issue](commands.removeDouble, pattern);
  }
  info(pattern) {
    return this[issue](commands.info, pattern);
  }
}

// One request awaiting its reply. A GET INFO collects its name and kind over
// three lines.
class Request {
  constructor(exchange, text, resolve, reject) {
    this.exchange = exchange;
    this.text = text;
    this.resolve = resolve;
    this.reject = reject;
    this.resent = false;
    this.infoName = undefined;
    this.infoKind = undefined;
  }
}

// A first-in first-out queue that does not move its items on each shift.
class RequestQueue {
  #items = [];
  #head = 0;

  get length() {
    return this.#items.length - this.#head;
  }
  push(request) {
    this.#items.push(request);
  }
  peek() {
    return this.#items[this.#head];
  }
  shift() {
    const request = this.#items[this.#head];
    this.#items[this.#head] = undefined;
    this.#head += 1;
    if (this.#head === this.#items.length) {
      this.#items.length = 0;
      this.#head = 0;
    } else if (this.#head >= 4096 && this.#head * 2 >= this.#items.length) {
      this.#items.splice(0, this.#head);
      this.#head = 0;
    }
    return request;
  }
  takeAll() {
    const all = this.#items.slice(this.#head);
    this.#items = [];
    this.#head = 0;
    return all;
  }
}

function checkOptions(options) {
  const { host, port, timeout } = { ...defaultOptions, ...options };
  if (typeof host !== 'string' || host === '') {
    throw new ArgumentError('host must be a non-empty string');
  }
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    throw new ArgumentError('port must be an integer from 1 to 65535');
  }
  if (typeof timeout !== 'number' || !(timeout > 0) || timeout > 2 ** 31 - 1) {
    throw new ArgumentError('timeout must be a positive number of milliseconds');
  }
  return { host, port, timeout };
}

const ignore = () => {};

export class Client extends Commands {
  #host;
  #port;
  #timeout;
  // closed: never connected, or quit; calls are refused. connecting, ready:
  // calls queue. lost: the connection broke; the next call opens another.
  #state = 'closed';
  #socket = null;
  #connecting = null;
  #quitting = null;
  #awaited = new RequestQueue();
  #outText = '';
  #outChunks = null;
  #flushScheduled = false;
  #rest = null; // the start of a reply line whose newline has not come
  #served = false; // whether the current connection has delivered a byte
  #lastError = null; // the socket error that ended the current connection

  constructor(options) {
    super();
    const { host, port, timeout } = checkOptions(options);
    this.#host = host;
    this.#port = port;
    this.#timeout = timeout;
  }

  connect() {
    if (this.#quitting !== null) {
      return Promise.reject(new ConnectionError('the client is quitting'));
    }
    if (this.#state === 'ready') return Promise.resolve();
    if (this.#state === 'connecting') return this.#connecting;
    return this.#open();
  }

  // Sends LOGOUT after every request issued before it and waits for the
  // server to close the connection. Calls are refused from now until connect.
  quit() {
    if (this.#quitting !== null) return this.#quitting;
    if (this.#state === 'closed') return Promise.resolve();
    if (this.#state === 'lost' && this.#awaited.length === 0) {
      this.#state = 'closed';
      return Promise.resolve();
    }
    const done = new Promise((resolve, reject) => {
      this.#enqueue(new Request(logout, 'LOGOUT\n', resolve, reject));
    });
    this.#quitting = done.finally(() => {
      this.#quitting = null;
      this.#state = 'closed';
    });
    return this.#quitting;
  }

  // An explicit batch: its requests leave in one write when exec is called.
  pipeline() {
    return new Pipeline((requests) => this.#issueBatch(requests));
  }

  [issue](exchange, first, second) {
    let text;
    try {
      text = encodeRequest(exchange, first, second);
    } catch (error) {
      return Promise.reject(error);
    }
    const refusal = this.#refusal();
    if (refusal !== null) return Promise.reject(refusal);
    return new Promise((resolve, reject) => {
      this.#enqueue(new Request(exchange, text, resolve, reject));
    });
  }

  // Resolves with the result of each request in order: its value, null for a
  // miss, or the StoreRefused of a STORE the server refused. Any other
  // failure rejects the whole batch.
  #issueBatch(requests) {
    const texts = [];
    try {
      for (let i = 0; i < requests.length; i += 3) {
        texts.push(encodeRequest(requests[i], requests[i + 1], requests[i + 2]));
      }
    } catch (error) {
      return Promise.reject(error);
    }
    const refusal = this.#refusal();
    if (refusal !== null) return Promise.reject(refusal);
    if (texts.length === 0) return Promise.resolve([]);
    return new Promise((resolve, reject) => {
      const results = new Array(texts.length);
      let left = texts.length;
      const settle = (index, result) => {
        results[index] = result;
        left -= 1;
        if (left === 0) resolve(results);
      };
      texts.forEach((text, index) => {
        const exchange = requests[index * 3];
        const onValue = (value) => settle(index, value);
        const onError = (error) =>
          error instanceof StoreRefused ? settle(index, error) : reject(error);
        this.#enqueue(new Request(exchange, text, onValue, onError));
      });
    });
  }

  #refusal() {
    if (this.#quitting !== null) return new ConnectionError('the client is quitting');
    if (this.#state === 'closed') {
      return new ConnectionError('the client is not connected: call connect() first');
    }
    return null;
  }

  #enqueue(request) {
    this.#awaited.push(request);
    this.#append(request.text);
    if (this.#state === 'ready') this.#scheduleFlush();
    else if (this.#state === 'lost') this.#open().catch(ignore);
  }

  #append(text) {
    if (typeof text === 'string') {
      this.#outText += text;
      return;
    }
    if (this.#outChunks === null) this.#outChunks = [];
    if (this.#outText !== '') this.#outChunks.push(Buffer.from(this.#outText));
    this.#outText = '';
    this.#outChunks.push(text);
  }

  #scheduleFlush() {
    if (this.#flushScheduled) return;
    this.#flushScheduled = true;
    process.nextTick(this.#flush);
  }

  #flush = () => {
    this.#flushScheduled = false;
    if (this.#state !== 'ready') return;
    if (this.#outChunks !== null) {
      if (this.#outText !== '') this.#outChunks.push(Buffer.from(this.#outText));
      this.#socket.write(Buffer.concat(this.#outChunks));
    } else if (this.#outText !== '') {
      this.#socket.write(this.#outText);
    }
    this.#dropUnsent();
  };

  #dropUnsent() {
    this.#outText = '';
    this.#outChunks = null;
  }

  #open() {
    const reopening = this.#state === 'lost';
    this.#state = 'connecting';
    const host = this.#host;
    const port = this.#port;
    this.#connecting = new Promise((resolve, reject) => {
      const socket = net.connect({ host, port, autoSelectFamily: true });
      let settled = false;
      const fail = (error) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        socket.destroy();
        this.#connectFailed(error, reopening);
        reject(error);
      };
      const timer = setTimeout(() => {
        fail(new TimeoutError(`connect to ${host} port ${port}: no answer in ${this.#timeout} ms`));
      }, this.#timeout);
      socket.once('error', (error) => {
        fail(
          new ConnectionError(`connect to ${host} port ${port}: ${error.message}`, {
            cause: error,
          }),
        );
      });
      socket.once('connect', () => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        socket.removeAllListeners('error');
        this.#attach(socket);
        resolve();
      });
    });
    return this.#connecting;
  }

  #connectFailed(error, reopening) {
    this.#connecting = null;
    this.#state = reopening ? 'lost' : 'closed';
    this.#dropUnsent();
    for (const request of this.#awaited.takeAll()) request.reject(error);
  }

  #attach(socket) {
    this.#connecting = null;
    this.#socket = socket;
    this.#state = 'ready';
    this.#served = false;
    this.#rest = null;
    this.#lastError = null;
    socket.setNoDelay(true);
    socket.setTimeout(this.#timeout);
    socket.on('data', (chunk) => this.#received(chunk));
    socket.on('timeout', () => this.#timedOut(socket));
    socket.on('error', (error) => {
      if (socket === this.#socket) this.#lastError = error;
    });
    socket.on('end', () => this.#broken(socket));
    socket.on('close', () => this.#broken(socket));
    if (this.#awaited.length > 0) this.#scheduleFlush();
  }

  #received(chunk) {
    this.#served = true;
    let buffer = chunk;
    if (this.#rest !== null) {
      buffer = Buffer.concat([this.#rest, chunk]);
      this.#rest = null;
    }
    let start = 0;
    let end = buffer.indexOf(10, start);
    while (end !== -1) {
      if (!this.#takeLine(buffer, start, end)) return;
      start = end + 1;
      end = buffer.indexOf(10, start);
    }
    if (start === buffer.length) return;
    if (buffer.length - start > longestReplyLine) {
      this.#outOfStep(`a reply line of more than ${longestReplyLine} bytes`);
      return;
    }
    this.#rest = buffer.subarray(start);
  }

  // Hands one reply line to the oldest request awaiting it. False when the
  // line is out of step and the connection has been closed.
  #takeLine(buffer, start, end) {
    const request = this.#awaited.peek();
    if (request === undefined) {
      return this.#outOfStep(`"${buffer.toString('utf8', start, end)}" with no request awaiting`);
    }
    switch (request.exchange.reply) {
      case replyKind.ack:
        if (isOk(buffer, start, end)) return this.#answer(true);
        if (!isError(buffer, start, end)) break;
        this.#awaited.shift();
        request.reject(new StoreRefused(`the server refused ${request.exchange.line}`));
        return true;
      case replyKind.text:
        return this.#answer(
          isError(buffer, start, end) ? null : buffer.toString('utf8', start, end),
        );
      case replyKind.int64:
        return this.#answerNumber(buffer, start, end, parseInt64);
      case replyKind.double:
        return this.#answerNumber(buffer, start, end, parseDouble);
      case replyKind.info:
        return this.#takeInfoLine(request, buffer, start, end);
    }
    return this.#lineOutOfStep(request, buffer, start, end);
  }

  #answer(value) {
    this.#awaited.shift().resolve(value);
    return true;
  }

  #answerNumber(buffer, start, end, parse) {
    if (isError(buffer, start, end)) return this.#answer(null);
    const value = parse(buffer, start, end);
    if (value === undefined) return this.#lineOutOfStep(this.#awaited.peek(), buffer, start, end);
    return this.#answer(value);
  }

  #takeInfoLine(request, buffer, start, end) {
    if (request.infoName === undefined) {
      if (isError(buffer, start, end)) return this.#answer(null);
      request.infoName = buffer.toString('utf8', start, end);
      return true;
    }
    if (request.infoKind === undefined) {
      request.infoKind = parseInfoKind(buffer, start, end);
      if (request.infoKind === undefined) return this.#lineOutOfStep(request, buffer, start, end);
      return true;
    }
    if (!isOk(buffer, start, end)) return this.#lineOutOfStep(request, buffer, start, end);
    return this.#answer({ name: request.infoName, kind: request.infoKind });
  }

  #lineOutOfStep(request, buffer, start, end) {
    const line = buffer.toString('utf8', start, end);
    return this.#outOfStep(`"${line}" as a reply to ${request.exchange.line}`);
  }

  #outOfStep(what) {
    this.#closeWithAll((line) => new ProtocolError(`out of step: ${what} (${line} not answered)`));
    return false;
  }

  #timedOut(socket) {
    if (socket !== this.#socket || this.#awaited.length === 0) return;
    const waited = this.#timeout;
    this.#closeWithAll((line) => new TimeoutError(`no reply to ${line} in ${waited} ms`));
  }

  // Closes the connection and rejects every request awaiting a reply with the
  // error made for its command line.
  #closeWithAll(makeError) {
    const socket = this.#socket;
    this.#socket = null;
    this.#rest = null;
    this.#dropUnsent();
    this.#state = 'lost';
    socket.destroy();
    for (const request of this.#awaited.takeAll()) request.reject(makeError(request.exchange.line));
  }

  // The server ended the stream or it was reset. Replies cannot come any
  // more: a LOGOUT is done, a GET or GET INFO none of whose reply had come is
  // sent again once, and every other request awaiting its reply fails.
  #broken(socket) {
    if (socket !== this.#socket) return;
    this.#socket = null;
    const served = this.#served;
    const partial = this.#rest !== null || this.#awaited.peek()?.infoName !== undefined;
    const reason =
      this.#lastError === null
        ? 'the server closed the connection'
        : `the connection failed (${this.#lastError.message})`;
    this.#rest = null;
    this.#dropUnsent();
    this.#state = this.#quitting !== null ? 'closed' : 'lost';
    const resend = [];
    this.#awaited.takeAll().forEach((request, index) => {
      if (request.exchange === logout) {
        request.resolve();
      } else if (
        this.#quitting === null &&
        request.exchange.retried &&
        !request.resent &&
        !(index === 0 && partial)
      ) {
        request.resent = true;
        resend.push(request);
      } else if (!served) {
        request.reject(
          new ServerFull(
            `the server closed the connection before any reply to ${request.exchange.line}: its connections may all be taken`,
          ),
        );
      } else {
        request.reject(
          new ConnectionError(`${reason} before the reply to ${request.exchange.line}`),
        );
      }
    });
    socket.destroy();
    for (const request of resend) this.#enqueue(request);
  }
}

// Requests gathered for one write. Each command method adds one and returns
// the pipeline; exec sends them all and empties the pipeline.
export class Pipeline extends Commands {
  #run;
  #requests = [];

  constructor(run) {
    super();
    this.#run = run;
  }

  [issue](exchange, first, second) {
    this.#requests.push(exchange, first, second);
    return this;
  }

  get length() {
    return this.#requests.length / 3;
  }

  exec() {
    const requests = this.#requests;
    this.#requests = [];
    return this.#run(requests);
  }
}

export function createClient(options) {
  return new Client(options);
}
