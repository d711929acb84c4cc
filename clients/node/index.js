// The package's entry point: the client, its errors and the pattern helper.
export { Client, Pipeline, createClient } from './lib/client.js';
export { literal, longestArgumentLine } from './lib/arguments.js';
export {
  ArgumentError,
  ConnectionError,
  ProtocolError,
  QuarnError,
  ServerFull,
  StoreRefused,
  TimeoutError,
} from './lib/errors.js';
