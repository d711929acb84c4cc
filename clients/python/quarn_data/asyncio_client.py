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
from ._link import BrokenBeforeReply, Link, first_result
from ._wire import Info, ReplyReader
from .client import PipelineResult


class AsyncClient(
    Link,
    _wire.Commands[
        Awaitable[None],
        Awaitable[Optional[int]],
        Awaitable[Optional[float]],
        Awaitable[Optional[str]],
        Awaitable[Optional[Info]],
    ],
):
    """As Client, with every command a coroutine: `await client.get_int64("co.*")`.
    `await client.close()` sends LOGOUT; `async with AsyncClient(...) as client:` closes
    it at the end. The same replies, exceptions, retries and time-outs as Client, except
    that an argument that cannot travel raises ArgumentError at the call itself, before
    there is anything to await."""

    def __init__(
        self,
        host: str = "localhost",
        port: int = 2020,
        timeout: Optional[float] = 5.0,
        connect_timeout: Optional[float] = 5.0,
    ) -> None:
        super().__init__(host, port, timeout, connect_timeout)
        self._reader: Optional[asyncio.StreamReader] = None
        self._writer: Optional[asyncio.StreamWriter] = None
        self._turn: Optional[asyncio.Lock] = None  # made in the loop that uses it

    async def connect(self) -> None:
        """Opens the connection, closing an open one first without LOGOUT."""
        self._drop()
        try:
            opening = asyncio.open_connection(self.host, self.port)
            self._reader, self._writer = await asyncio.wait_for(opening, self.connect_timeout)
        except asyncio.TimeoutError:
            raise self._connect_timed_out() from None
        except OSError as error:
            raise self._cannot_connect(error) from None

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
        return first_result(await self._exchange(request, (reader,), repeatable))

    async def _exchange(self, request: bytes, readers: Sequence[ReplyReader], repeatable: bool) -> List[Any]:
        if self._turn is None:
            self._turn = asyncio.Lock()
        async with self._turn:
            if self._reader is None or self._reader.at_eof():
                await self.connect()
            try:
                return await self._round_trip(request, readers)
            except BrokenBeforeReply as broken:
                if not self._may_send_again(repeatable):
                    raise self._broken(broken) from None
            await self.connect()
            try:
                return await self._round_trip(request, readers)
            except BrokenBeforeReply as broken:
                raise self._broken(broken) from None

    async def _round_trip(self, request: bytes, readers: Sequence[ReplyReader]) -> List[Any]:
        reader, writer = self._reader, self._writer
        assert reader is not None and writer is not None
        try:
            writer.write(request)
            await asyncio.wait_for(writer.drain(), self.timeout)
        except asyncio.TimeoutError:
            raise self._send_timed_out() from None
        except OSError as error:
            raise BrokenBeforeReply(str(error)) from None
        collector = _wire.ReplyCollector(readers)
        while not self._collected(collector):
            try:
                chunk = await asyncio.wait_for(reader.read(_wire.RECEIVE_SIZE), self.timeout)
            except asyncio.TimeoutError:
                raise self._receive_timed_out() from None
            except OSError as error:
                raise self._receive_failed(error) from None
            self._add_received(chunk)
        return collector.results

    def _close_transport(self) -> None:
        if self._writer is not None:
            self._writer.close()
        self._reader = None
        self._writer = None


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
