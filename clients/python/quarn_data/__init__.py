"""A client of the quarn-data server's line protocol: blocking (Client, with pipelines),
pooled between threads (Pool) and asyncio (AsyncClient). Standard library only."""

from __future__ import annotations

from ._wire import Info, literal
from .asyncio_client import AsyncClient, AsyncPipeline
from .client import Client, Pipeline
from .errors import (
    ArgumentError,
    ConnectionError,
    Error,
    ProtocolError,
    ServerFull,
    StoreRefused,
    TimeoutError,
)
from .pool import Pool

__version__ = "1.0.2"

__all__ = [
    "ArgumentError",
    "AsyncClient",
    "AsyncPipeline",
    "Client",
    "ConnectionError",
    "Error",
    "Info",
    "Pipeline",
    "Pool",
    "ProtocolError",
    "ServerFull",
    "StoreRefused",
    "TimeoutError",
    "literal",
]
