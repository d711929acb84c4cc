"""The blocking client: one TCP connection to a quarn-data server, one call per command,
and pipelines that send many commands in one write. Touches only its own socket.

A Client is for one thread at a time; a Pool shares connections between threads.
"""

from __future__ import annotations

import select
import socket
from types import TracebackType
from typing import Any, List, Optional, Sequence, Type, Union

from . import _wire
from ._link import BrokenBeforeReply, Link, first_result
from ._wire import Info, ReplyReader
from .errors import ProtocolError, StoreRefused


class Client(Link, _wire.Commands[None, Optional[int], Optional[float], Optional[str], Optional[Info]]):
    """A connection to one server. It connects on first use or on connect(); close() sends
    LOGOUT. Each call sends its request in one write and waits for its whole reply.

    A STORE returns None or raises StoreRefused; a GET or REMOVE returns the value, or None
    when the server answered ERROR (no element matched, or the first match holds another
    kind); info() returns an Info or None. A failed connection raises ConnectionError
    (ServerFull when the server closed it before any reply, as it does when its ten
    connections are taken), a time-out TimeoutError, a reply out of step ProtocolError;
    each closes the connection, and the next call connects anew. A GET or INFO whose
    connection broke before any reply byte is sent once more on a new connection; a STORE
    or REMOVE never is. Before each request the connection is looked at without waiting:
    one the server has closed is replaced first, and bytes no request asked for raise
    ProtocolError.

    timeout bounds each send and each receive, connect_timeout the connect, in seconds.
    """

    def __init__(
        self,
        host: str = "localhost",
        port: int = 2020,
        timeout: Optional[float] = 5.0,
        connect_timeout: Optional[float] = 5.0,
    ) -> None:
        super().__init__(host, port, timeout, connect_timeout)
        self._socket: Optional[socket.socket] = None
        self._poll: Optional[Any] = None

    def connect(self) -> None:
        """Opens the connection, closing an open one first without LOGOUT."""
        self._drop()
        try:
            connection = socket.create_connection((self.host, self.port), self.connect_timeout)
        except socket.timeout:
            raise self._connect_timed_out() from None
        except OSError as error:
            raise self._cannot_connect(error) from None
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        connection.settimeout(self.timeout)
        self._socket = connection
        self._poll = select.poll()
        self._poll.register(connection, select.POLLIN)

    @property
    def connected(self) -> bool:
        return self._socket is not None

    def close(self) -> None:
        """Sends LOGOUT, if connected, and closes the connection."""
        if self._socket is not None:
            try:
                self._socket.sendall(_wire.LOGOUT)
            except OSError:
                pass  # the connection is gone already; closing it is all that is left
        self._drop()

    def __enter__(self) -> Client:
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        error: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    def pipeline(self) -> Pipeline:
        return Pipeline(self)

    def _run(self, request: bytes, reader: ReplyReader, repeatable: bool) -> Any:
        return first_result(self._exchange(request, (reader,), repeatable))

    def _exchange(self, request: bytes, readers: Sequence[ReplyReader], repeatable: bool) -> List[Any]:
        """Sends request and reads one reply per reader, connecting first when needed."""
        if self._socket is None or self._found_closed():
            self.connect()
        try:
            return self._round_trip(request, readers)
        except BrokenBeforeReply as broken:
            if not self._may_send_again(repeatable):
                raise self._broken(broken) from None
        self.connect()
        try:
            return self._round_trip(request, readers)
        except BrokenBeforeReply as broken:
            raise self._broken(broken) from None

    def _found_closed(self) -> bool:
        """Whether the server has closed the idle connection, looked at without waiting. Bytes
        that no request asked for mean the stream is out of step: ProtocolError."""
        assert self._socket is not None and self._poll is not None
        if not self._poll.poll(0):
            return False
        try:
            unasked = self._socket.recv(1, socket.MSG_PEEK)
        except OSError:
            return True
        if unasked:
            raise self._failed(ProtocolError("the server sent bytes that no request asked for"))
        return True

    def _round_trip(self, request: bytes, readers: Sequence[ReplyReader]) -> List[Any]:
        connection = self._socket
        assert connection is not None
        try:
            connection.sendall(request)
        except socket.timeout:
            raise self._send_timed_out() from None
        except OSError as error:
            raise BrokenBeforeReply(str(error)) from None
        collector = _wire.ReplyCollector(readers)
        while not self._collected(collector):
            try:
                chunk = connection.recv(_wire.RECEIVE_SIZE)
            except socket.timeout:
                raise self._receive_timed_out() from None
            except OSError as error:
                raise self._receive_failed(error) from None
            self._add_received(chunk)
        return collector.results

    def _close_transport(self) -> None:
        if self._socket is not None:
            self._socket.close()
        self._socket = None
        self._poll = None


PipelineResult = Union[None, int, float, str, Info, StoreRefused]


class Pipeline(_wire.QueuedCommands["Pipeline"]):
    """Commands queued on a client, sent together in one write by execute(). Each method
    checks its arguments at once (ArgumentError, nothing queued) and returns the pipeline.
    As a context manager it executes on leaving the block, unless the block raised; the
    results are then in results. The replies wait in the server's and this side's socket
    buffers until the whole write is sent, which bounds a pipeline to a few thousand
    commands."""

    def __init__(self, client: Client) -> None:
        super().__init__()
        self._client = client
        self.results: List[PipelineResult] = []

    def execute(self) -> List[PipelineResult]:
        """Sends every queued command in one write and returns their results in order: a
        value, None for ERROR, or the StoreRefused instance of a refused STORE. The queue is
        empty afterwards, whatever happened. A pipeline of GETs and INFOs alone is sent once
        more when the connection broke before any reply byte."""
        request, readers, repeatable = self._take_batch()
        self.results = self._client._exchange(request, readers, repeatable) if readers else []
        return self.results

    def __enter__(self) -> Pipeline:
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        error: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        if kind is None:
            self.execute()
