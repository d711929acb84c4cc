"""The exceptions of the quarn_data client: one base class and one class per way a
call can fail. Touches nothing else."""

from __future__ import annotations

import builtins


class Error(Exception):
    """The base of every exception the client raises."""


class ConnectionError(Error, builtins.ConnectionError):
    """The server cannot be connected to, or the connection was closed or reset."""


class ServerFull(ConnectionError):
    """The server closed a new connection before any reply: its ten connections are taken."""


class TimeoutError(Error, builtins.TimeoutError):
    """A connect, a send or a receive took longer than its time-out; the connection is closed."""


class ArgumentError(Error, ValueError):
    """An argument cannot travel as one protocol line, or is of the wrong type; nothing was sent."""


class StoreRefused(Error):
    """The server answered ERROR to a STORE: the table is full or the name is longer than 126
    bytes. The connection goes on."""


class ProtocolError(Error):
    """A reply line is not one the command can get; the connection is closed, as it is out of
    step with the server."""
