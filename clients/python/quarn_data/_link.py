"""What the blocking and the asyncio clients keep of their connection beside the socket:
where the server is, the bytes received of the replies under way, whether the
connection has had a reply, and which error each way of failing is. Touches no socket
itself: each client closes its own in _close_transport.
"""

from __future__ import annotations

from typing import Any, List, Optional

from . import _wire
from .errors import ConnectionError, ProtocolError, ServerFull, TimeoutError


class BrokenBeforeReply(Exception):
    """The connection failed before any byte of the reply arrived, so the request may be
    sent again on a new connection when it changes nothing."""


class Link:
    def __init__(self, host: str, port: int, timeout: Optional[float], connect_timeout: Optional[float]) -> None:
        self.host = host
        self.port = port
        self.timeout = timeout
        self.connect_timeout = connect_timeout
        self._received = bytearray()
        self._answered = False  # whether the connection has had a whole reply

    def _close_transport(self) -> None:
        raise NotImplementedError

    def _drop(self) -> None:
        """Closes the connection and forgets what it received."""
        self._close_transport()
        self._received.clear()
        self._answered = False

    def _failed(self, error: Exception) -> Exception:
        """Closes the connection, which is out of step with the server, and returns error."""
        self._drop()
        return error

    def _cannot_connect(self, error: OSError) -> ConnectionError:
        return ConnectionError(f"cannot connect to {self.host} port {self.port}: {error}")

    def _connect_timed_out(self) -> TimeoutError:
        return TimeoutError(f"connect to {self.host} port {self.port} timed out")

    def _send_timed_out(self) -> Exception:
        return self._failed(TimeoutError(f"sending to {self.host} port {self.port} timed out"))

    def _receive_timed_out(self) -> Exception:
        return self._failed(TimeoutError(f"no reply from {self.host} port {self.port} in time"))

    def _receive_failed(self, error: OSError) -> Exception:
        if not self._received:
            return BrokenBeforeReply(str(error))
        return self._failed(ConnectionError(f"the connection broke during a reply: {error}"))

    def _add_received(self, chunk: bytes) -> None:
        """Keeps chunk; an empty one, the end of the stream, raises."""
        if chunk:
            self._received += chunk
        elif not self._received:
            raise BrokenBeforeReply("the server closed the connection")
        else:
            raise self._failed(ConnectionError("the server closed the connection during a reply"))

    def _collected(self, collector: _wire.ReplyCollector) -> bool:
        """Whether every reply is whole now; a reply out of step closes the connection."""
        try:
            if not (self._received and collector.collect(self._received)):
                return False
        except ProtocolError as error:
            raise self._failed(error) from None
        self._received.clear()
        self._answered = True
        return True

    def _broken(self, broken: BrokenBeforeReply) -> ConnectionError:
        """Closes the connection and returns its error: a server that closes a connection
        before its first reply does so because its ten connections are taken."""
        answered = self._answered
        self._drop()
        if answered:
            return ConnectionError(f"the connection to {self.host} port {self.port} broke: {broken}")
        return ServerFull(
            f"{self.host} port {self.port} closed the connection before any reply: "
            "its ten connections may be in use"
        )

    def _may_send_again(self, repeatable: bool) -> bool:
        """After BrokenBeforeReply: whether the request goes once more on a new connection,
        which it does when it changes nothing and the connection had served before."""
        return repeatable and self._answered


def first_result(results: List[Any]) -> Any:
    """The one result of a single call; a refused STORE raises."""
    value = results[0]
    if isinstance(value, Exception):
        raise value
    return value
