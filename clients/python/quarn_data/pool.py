"""A pool of blocking clients shared between threads. Touches only its own clients.

Every client is used by one thread at a time: the one that borrowed it.
"""

from __future__ import annotations

import contextlib
import threading
import time
from types import TracebackType
from typing import Iterator, List, Optional, Type

from .client import Client
from .errors import Error, TimeoutError


class Pool:
    """Up to max_connections clients of one server, lent out one thread at a time.

    `with pool.client() as c:` borrows a client, waiting up to wait seconds for one to
    be free (TimeoutError when none is), and gives it back at the end of the block. A
    client whose connection the server has closed meanwhile connects anew on its next
    call, as every Client does.
    The server serves ten connections at once, so max_connections above ten, or pools
    beside other clients, meet ServerFull.
    """

    def __init__(
        self,
        host: str = "localhost",
        port: int = 2020,
        max_connections: int = 10,
        timeout: Optional[float] = 5.0,
        connect_timeout: Optional[float] = 5.0,
        wait: Optional[float] = 5.0,
    ) -> None:
        if max_connections < 1:
            raise ValueError("a pool needs at least one connection")
        self.host = host
        self.port = port
        self.max_connections = max_connections
        self.timeout = timeout
        self.connect_timeout = connect_timeout
        self.wait = wait
        self._lock = threading.Condition()
        self._idle: List[Client] = []
        self._made = 0  # clients made and not dropped, idle or lent
        self._closed = False

    @contextlib.contextmanager
    def client(self) -> Iterator[Client]:
        client = self._borrow()
        try:
            yield client
        finally:
            self._give_back(client)

    def _borrow(self) -> Client:
        deadline = None if self.wait is None else time.monotonic() + self.wait
        with self._lock:
            while True:
                if self._closed:
                    raise Error("the pool is closed")
                if self._idle:
                    return self._idle.pop()
                if self._made < self.max_connections:
                    self._made += 1
                    return Client(self.host, self.port, self.timeout, self.connect_timeout)
                remaining = None if deadline is None else deadline - time.monotonic()
                if remaining is not None and remaining <= 0:
                    raise TimeoutError(f"no connection of the pool was free within {self.wait} s")
                self._lock.wait(remaining)

    def _give_back(self, client: Client) -> None:
        with self._lock:
            if not self._closed:
                self._idle.append(client)
                self._lock.notify()
                return
            self._made -= 1
        client.close()

    def close(self) -> None:
        """Closes the idle clients (LOGOUT) and each lent one when it comes back."""
        with self._lock:
            self._closed = True
            idle, self._idle = self._idle, []
            self._made -= len(idle)
            self._lock.notify_all()
        for client in idle:
            client.close()

    def __enter__(self) -> Pool:
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        error: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()
