// The errors of the client: every failure a call can meet is a QuarnError of
// one of the subclasses below, so that a caller can tell what happened to the
// command and to the connection. Touches nothing but its own classes.

export class QuarnError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = new.target.name;
  }
}

// The server closed a connection before sending any reply on it, as it does
// when its ten connections are taken. The command was not served.
export class ServerFull extends QuarnError {}

// The server answered ERROR to a STORE: the table is full, the name is too
// long for it, or the value is no number of the kind. Nothing was stored; the
// connection goes on.
export class StoreRefused extends QuarnError {}

// An argument cannot travel as one protocol line (a newline or NUL in it, too
// many bytes, not well-formed Unicode) or is not of the kind the call takes.
// Nothing was sent.
export class ArgumentError extends QuarnError {}

// Connecting, or the reply to a command sent, took longer than the client's
// time-out. The connection is closed; the next call connects again.
export class TimeoutError extends QuarnError {}

// A reply line is none the command can get: the stream is out of step with
// the server, so the connection is closed.
export class ProtocolError extends QuarnError {}

// The server could not be connected to, or the connection was closed or
// reset while the command waited. Whether a STORE or REMOVE that was sent
// took effect is unknown.
export class ConnectionError extends QuarnError {}
