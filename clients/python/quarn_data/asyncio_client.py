"""The asyncio client: the blocking client's commands as coroutines over asyncio streams,
and pipelines. Touches only its own streams.

Calls of one AsyncClient from several tasks take turns: each request and its reply keep
the connection to themselves.
"""

from __future__ import annotations

import asyncio
from types import TracebackType
from typing import Any, Awaitable, List, Optional, Sequence, Type

from . import _wire
from ._wire import Info, ReplyReader
from .client import PipelineResult
from .errors import ConnectionError, ProtocolError, StoreRefused, TimeoutError

class _BrokenBeforeReply(Exception):
    pass


class AsyncClient(
    _wire.Commands[
        Awaitable[None],
        Awaitable[Optional[int]],
        Awaitable[Optional[float]],
        Awaitable[Optional[str]],
        Awaitable[Optional[Info]],
    ]
):
    """As Client, with every command a coroutine: `await client.get_int64("co.*")`.
    `await client.close()` sends LOGOUT; `async with AsyncClient(...) as client:` closes
    it at the end. The same replies, exceptions, retries and time-outs as Client."""

    def __init__(
        self,
        host: str = "localhost",
        port: int = 2020,
        timeout: Optional[float] = 5.0,
        connect_timeout: Optional[float] = 5.0,
    ) -> None:
        self.host = host
        self.port = port
        self.timeout = timeout
        self.connect_timeout = connect_timeout
        self._reader: Optional[asyncio.StreamReader] = None
        self._writer: Optional[asyncio.StreamWriter] = None
        self._received = bytearray()
        self._answered = False
        self._turn: Optional[asyncio.Lock] = None  # made in the loop that uses it

    async def connect(self) -> None:
        """Opens the connection, closing an open one first without LOGOUT."""
        self._drop()
        try:
            opening = asyncio.open_connection(self.host, self.port)
            self._reader, self._writer = await asyncio.wait_for(opening, self.connect_timeout)
        except asyncio.TimeoutError:
            raise TimeoutError(f"connect to {self.host} port {self.port} timed out") from None
        except OSError as error:
            raise ConnectionError(f"cannot connect to {self.host} port {self.port}: {error}") from None

    @property
    def connected(self) -> bool:
        return self._writer is not None

    async def close(self) -> None:
        """Sends LOGOUT, if connected, and closes the connection."""
        if self._writer is not None:
            try:
                self._writer.write(_wire.LOGOUT)
                await asyncio.wait_for(self._writer.drain(), self.timeout)
            except (OSError, asyncio.TimeoutError):
                pass  # the connection is gone already; closing it is all that is left
        self._drop()

    async def __aenter__(self) -> AsyncClient:
        return self

    async def __aexit__(
        self,
        kind: Optional[Type[BaseException]],
        error: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        await self.close()

    def pipeline(self) -> AsyncPipeline:
        return AsyncPipeline(self)

    async def _run(self, request: bytes, reader: ReplyReader, repeatable: bool) -> Any:
        value = (await self._exchange(request, (reader,), repeatable))[0]
        if isinstance(value, StoreRefused):
            raise value
        return value

    async def _exchange(self, request: bytes, readers: Sequence[ReplyReader], repeatable: bool) -> List[Any]:
        if self._turn is None:
            self._turn = asyncio.Lock()
        async with self._turn:
            if self._reader is None or (not repeatable and self._reader.at_eof()):
                await self.connect()
            try:
                return await self._round_trip(request, readers)
            except _BrokenBeforeReply as broken:
                if not self._answered or not repeatable:
                    raise self._broken(broken) from None
            await self.connect()
            try:
                return await self._round_trip(request, readers)
            except _BrokenBeforeReply as broken:
                raise self._broken(broken) from None

    def _broken(self, broken: _BrokenBeforeReply) -> ConnectionError:
        error = _wire.broken_connection(self.host, self.port, self._answered, str(broken))
        self._drop()
        return error

    async def _round_trip(self, request: bytes, readers: Sequence[ReplyReader]) -> List[Any]:
        reader, writer = self._reader, self._writer
        assert reader is not None and writer is not None
        try:
            writer.write(request)
            await asyncio.wait_for(writer.drain(), self.timeout)
        except asyncio.TimeoutError:
            raise self._failed(TimeoutError("sending the request timed out")) from None
        except OSError as error:
            raise _BrokenBeforeReply(str(error)) from None
        received = self._received
        collector = _wire.ReplyCollector(readers)
        try:
            while not (received and collector.collect(received)):
                await self._receive(reader, received)
                self._answered = self._answered or bool(collector.results)
        except ProtocolError as error:
            raise self._failed(error) from None
        received.clear()
        self._answered = True
        return collector.results

    async def _receive(self, reader: asyncio.StreamReader, received: bytearray) -> None:
        try:
            chunk = await asyncio.wait_for(reader.read(_wire.RECEIVE_SIZE), self.timeout)
        except asyncio.TimeoutError:
            raise self._failed(TimeoutError(f"no reply from {self.host} port {self.port} in time")) from None
        except OSError as error:
            if not received:
                raise _BrokenBeforeReply(str(error)) from None
            raise self._failed(ConnectionError(f"the connection broke during a reply: {error}")) from None
        if not chunk:
            if not received:
                raise _BrokenBeforeReply("the server closed the connection")
            raise self._failed(ConnectionError("the server closed the connection during a reply"))
        received += chunk

    def _failed(self, error: Exception) -> Exception:
        self._drop()
        return error

    def _drop(self) -> None:
        if self._writer is not None:
            self._writer.close()
        self._reader = None
        self._writer = None
        self._received.clear()
        self._answered = False


class AsyncPipeline(_wire.QueuedCommands["AsyncPipeline"]):
    """As Pipeline: the methods queue, `await execute()` sends them in one write, and
    `async with client.pipeline() as p:` executes on leaving the block."""

    def __init__(self, client: AsyncClient) -> None:
        super().__init__()
        self._client = client
        self.results: List[PipelineResult] = []

    async def execute(self) -> List[PipelineResult]:
        request, readers, repeatable = self._take_batch()
        self.results = await self._client._exchange(request, readers, repeatable) if readers else []
        return self.results

    async def __aenter__(self) -> AsyncPipeline:
        return self

    async def __aexit__(
        self,
        kind: Optional[Type[BaseException]],
        error: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        if kind is None:
            await self.execute()
