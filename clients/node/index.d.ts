// Type declarations of the quarn-data client, written by hand to match
// index.js exactly.

/** A name, pattern or text: a string travels as its UTF-8 bytes, a Uint8Array as it is. */
export type Text = string | Uint8Array;

/** What GET INFO tells of the first element whose name matches a pattern. */
export interface ElementInfo {
  /** The whole name. */
  name: string;
  /** The kind of value it holds; a byte is a one-character string. */
  kind: 'string' | 'int64' | 'double';
}

export interface ClientOptions {
  /** A host name or a numeric IPv4 or IPv6 address; default "localhost". */
  host?: string;
  /** Default 2020. */
  port?: number;
  /**
   * Milliseconds to connect, and that a connection awaiting a reply may go
   * without receiving a byte; default 5000.
   */
  timeout?: number;
}

/**
 * The longest name, pattern or value line the server reads, in bytes (511);
 * a longer argument rejects with ArgumentError.
 */
export const longestArgumentLine: number;

/** Escapes text into a pattern that matches that text alone. */
export function literal(text: string): string;

/** A client, not yet connected; throws ArgumentError for options that are no host, port or time-out. */
export function createClient(options?: ClientOptions): Client;

/**
 * The commands of the protocol. On a Client each returns a promise of its
 * reply; on a Pipeline each adds a request and returns the pipeline.
 */
interface Commands<StoreReply, TextReply, Int64Reply, DoubleReply, InfoReply> {
  /** Stores a text. A STORE never replaces: an earlier element of the same name is found first. */
  storeString(name: Text, text: Text): StoreReply;
  /** Stores a text; the server keeps any one-character text as a byte. */
  storeByte(name: Text, text: Text): StoreReply;
  /** Stores a signed 64-bit integer: a bigint, or a number that is a safe integer. */
  storeInt64(name: Text, value: bigint | number): StoreReply;
  storeDouble(name: Text, value: number): StoreReply;
  /** The text of the first element whose whole name matches pattern; null when none does or it holds another kind. */
  getString(pattern: Text): TextReply;
  getByte(pattern: Text): TextReply;
  getInt64(pattern: Text): Int64Reply;
  /** The double as the server writes it, to ten decimals. */
  getDouble(pattern: Text): DoubleReply;
  /** As the get of the same kind; the element is then gone. */
  removeString(pattern: Text): TextReply;
  removeByte(pattern: Text): TextReply;
  removeInt64(pattern: Text): Int64Reply;
  removeDouble(pattern: Text): DoubleReply;
  /** The name and kind of the first element whose whole name matches pattern; null when none does. */
  info(pattern: Text): InfoReply;
}

export interface Client extends Commands<
  Promise<true>,
  Promise<string | null>,
  Promise<bigint | null>,
  Promise<number | null>,
  Promise<ElementInfo | null>
> {}

export class Client {
  constructor(options?: ClientOptions);
  /** Opens the connection; resolves at once when it is open. */
  connect(): Promise<void>;
  /** Sends LOGOUT after every request issued before it and waits for the server to close the connection. */
  quit(): Promise<void>;
  /** An explicit batch, sent in one write by exec(). */
  pipeline(): Pipeline<[]>;
}

/** The result of one request of a pipeline: its value, null for a miss, or the refusal of a STORE. */
export interface Pipeline<Results extends unknown[] = []> extends Commands<
  Pipeline<[...Results, true | StoreRefused]>,
  Pipeline<[...Results, string | null]>,
  Pipeline<[...Results, bigint | null]>,
  Pipeline<[...Results, number | null]>,
  Pipeline<[...Results, ElementInfo | null]>
> {}

export class Pipeline<Results extends unknown[] = []> {
  private constructor();
  /** The requests added since the last exec. */
  readonly length: number;
  /**
   * Sends every request added since the last exec in one write and resolves
   * with their results in order. Rejects with ArgumentError, sending nothing,
   * when any argument cannot travel, and with the error of the first request
   * that fails otherwise than by a refused STORE.
   */
  exec(): Promise<Results>;
}

export class QuarnError extends Error {}
/** The server closed the connection before any reply on it: its ten connections may all be taken. */
export class ServerFull extends QuarnError {}
/** The server answered ERROR to a STORE. */
export class StoreRefused extends QuarnError {}
/** An argument cannot travel as one line, or is of the wrong type; nothing was sent. */
export class ArgumentError extends QuarnError {}
/** Connecting or a reply took longer than the time-out; the connection is closed. */
export class TimeoutError extends QuarnError {}
/** A reply line is none the command can get; the connection is closed. */
export class ProtocolError extends QuarnError {}
/** The server could not be reached, or the connection broke while a reply was awaited. */
export class ConnectionError extends QuarnError {}
