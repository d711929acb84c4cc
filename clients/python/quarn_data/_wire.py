"""The bytes of the line protocol: argument checks, requests and reply parsing.

Shared by the blocking and the asyncio clients. It touches no socket: a request is a
bytes object, and a reply is taken from the front of a receive buffer once all its
lines are there.
"""

from __future__ import annotations

from typing import Any, Callable, Generic, List, NamedTuple, Optional, Sequence, Tuple, TypeVar, Union

from .errors import ArgumentError, ProtocolError, StoreRefused

Text = Union[str, bytes]

# The longest name, pattern or value line the server reads, its newline not counted; a
# longer one ends the connection without a reply.
LONGEST_ARGUMENT_LINE = 511
# The longest reply line accepted before the stream counts as out of step. The server's
# longest is a double of 309 integer digits.
LONGEST_REPLY_LINE = 10240
INT64_MIN = -(1 << 63)
INT64_MAX = (1 << 63) - 1


class Info(NamedTuple):
    """What GET INFO tells of the first element whose whole name matches a pattern: its
    name and its kind, "string" (texts of any length, one-byte ones included), "int64" or
    "double"."""

    name: str
    kind: str


def encode_text(text: Text, role: str) -> bytes:
    """The bytes of one argument line, or ArgumentError when it cannot travel as one."""
    if isinstance(text, str):
        try:
            data = text.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError as error:
            raise ArgumentError(f"the {role} is not encodable as UTF-8: {error}") from None
    elif isinstance(text, (bytes, bytearray, memoryview)):
        data = bytes(text)
    else:
        raise ArgumentError(f"the {role} must be str or bytes, not {type(text).__name__}")
    if len(data) > LONGEST_ARGUMENT_LINE:
        raise ArgumentError(
            f"the {role} is {len(data)} bytes long; a line holds at most {LONGEST_ARGUMENT_LINE}"
        )
    if b"\n" in data:
        raise ArgumentError(f"the {role} holds a newline, which would end its line")
    if b"\0" in data:
        raise ArgumentError(f"the {role} holds a NUL byte, which would end its text early")
    return data


def decode_text(data: bytes) -> str:
    """A text as the server sent it. Bytes that are not UTF-8 come back as lone surrogates,
    so that the text encodes back to the same bytes."""
    return data.decode("utf-8", "surrogateescape")


def int64_text(value: int) -> bytes:
    if isinstance(value, bool) or not isinstance(value, int):
        raise ArgumentError(f"an int64 value must be an int, not {type(value).__name__}")
    if not INT64_MIN <= value <= INT64_MAX:
        raise ArgumentError(f"{value} is outside the signed 64-bit range")
    return str(value).encode()


def double_text(value: float) -> bytes:
    """The shortest text that the server reads back as the same double ("inf", "nan")."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ArgumentError(f"a double value must be a float, not {type(value).__name__}")
    try:
        return repr(float(value)).encode()
    except OverflowError:
        raise ArgumentError(f"{value} is beyond the range of a double") from None


def store_request(command: bytes, name: Text, value: bytes) -> bytes:
    return command + encode_text(name, "name") + b"\n" + value + b"\n"


def fetch_request(command: bytes, pattern: Text) -> bytes:
    return command + encode_text(pattern, "pattern") + b"\n"


# A reply reader takes one whole reply from buffer at start: (value, end) once every
# line is there, None while some are missing; ProtocolError for a line the command cannot
# get. A refused STORE's value is a StoreRefused instance, for the caller to raise.
ReplyReader = Callable[[bytearray, int], Optional[Tuple[Any, int]]]


def _line_end(buffer: bytearray, start: int) -> int:
    end = buffer.find(b"\n", start)
    if end < 0 and len(buffer) - start > LONGEST_REPLY_LINE:
        raise ProtocolError(f"a reply line is longer than {LONGEST_REPLY_LINE} bytes")
    return end


def _one_line(parse: Callable[[bytes], Any]) -> ReplyReader:
    def read(buffer: bytearray, start: int) -> Optional[Tuple[Any, int]]:
        end = _line_end(buffer, start)
        if end < 0:
            return None
        return parse(bytes(buffer[start:end])), end + 1

    return read


def _ack(line: bytes) -> Optional[StoreRefused]:
    if line == b"OK":
        return None
    if line == b"ERROR":
        return StoreRefused("the server refused the store: the table is full or the name too long")
    raise ProtocolError(f"a STORE got the reply line {line!r}")


def _int64(line: bytes) -> Optional[int]:
    if line == b"ERROR":
        return None
    digits = line[1:] if line[:1] == b"-" else line
    if not digits.isdigit():
        raise ProtocolError(f"an INT64 command got the reply line {line!r}")
    return int(line)


def _double(line: bytes) -> Optional[float]:
    if line == b"ERROR":
        return None
    # Ten decimals in at least ten characters: an infinity or a NaN comes padded with
    # blanks, which float() skips.
    if b"_" in line:
        raise ProtocolError(f"a DOUBLE command got the reply line {line!r}")
    try:
        return float(line)
    except ValueError:
        raise ProtocolError(f"a DOUBLE command got the reply line {line!r}") from None


def _text(line: bytes) -> Optional[str]:
    return None if line == b"ERROR" else decode_text(line)


_INFO_KINDS = {b"STRING": "string", b"INT64": "int64", b"DOUBLE": "double"}


def _info(buffer: bytearray, start: int) -> Optional[Tuple[Any, int]]:
    """ERROR alone, or three lines: the whole name, the kind and OK."""
    name_end = _line_end(buffer, start)
    if name_end < 0:
        return None
    name = bytes(buffer[start:name_end])
    if name == b"ERROR":
        return None, name_end + 1
    kind_end = _line_end(buffer, name_end + 1)
    if kind_end < 0:
        return None
    ok_end = _line_end(buffer, kind_end + 1)
    if ok_end < 0:
        return None
    kind = _INFO_KINDS.get(bytes(buffer[name_end + 1 : kind_end]))
    if kind is None or buffer[kind_end + 1 : ok_end] != b"OK":
        raise ProtocolError(f"GET INFO got the reply {bytes(buffer[start:ok_end + 1])!r}")
    return Info(decode_text(name), kind), ok_end + 1


read_ack = _one_line(_ack)
read_int64 = _one_line(_int64)
read_double = _one_line(_double)
read_text = _one_line(_text)
read_info = _info

Ack = TypeVar("Ack")
IntReply = TypeVar("IntReply")
DoubleReply = TypeVar("DoubleReply")
TextReply = TypeVar("TextReply")
InfoReply = TypeVar("InfoReply")


class Commands(Generic[Ack, IntReply, DoubleReply, TextReply, InfoReply]):
    """Every command of the protocol, each built into a request and handed to _run with
    the reader of its reply and whether it may be sent again when the connection broke
    before any reply byte (a GET or GET INFO changes nothing; a STORE or REMOVE does).
    The blocking client runs it at once, the asyncio client returns a coroutine, a
    pipeline queues it."""

    def _run(self, request: bytes, reader: ReplyReader, repeatable: bool) -> Any:
        raise NotImplementedError

    def store_int64(self, name: Text, value: int) -> Ack:
        return self._run(store_request(b"STORE INT64\n", name, int64_text(value)), read_ack, False)

    def store_double(self, name: Text, value: float) -> Ack:
        return self._run(store_request(b"STORE DOUBLE\n", name, double_text(value)), read_ack, False)

    def store_string(self, name: Text, value: Text) -> Ack:
        request = store_request(b"STORE STRING\n", name, encode_text(value, "value"))
        return self._run(request, read_ack, False)

    def store_byte(self, name: Text, value: Text) -> Ack:
        """The server keeps a one-byte text as a byte, whichever of store_byte and
        store_string sent it, and any other as a string."""
        request = store_request(b"STORE BYTE\n", name, encode_text(value, "value"))
        return self._run(request, read_ack, False)

    def store(self, name: Text, value: Union[int, float, Text]) -> Ack:
        """Stores by the value's type: int as int64, float as double, str or bytes as
        string. A bool is refused: it is more likely a mistake than a number."""
        if isinstance(value, bool):
            raise ArgumentError("a bool has no kind of its own; store it as an int64 explicitly")
        if isinstance(value, int):
            return self.store_int64(name, value)
        if isinstance(value, float):
            return self.store_double(name, value)
        if isinstance(value, (str, bytes, bytearray, memoryview)):
            return self.store_string(name, value)
        raise ArgumentError(f"no kind stores a {type(value).__name__}")

    def get_int64(self, pattern: Text) -> IntReply:
        return self._run(fetch_request(b"GET INT64\n", pattern), read_int64, True)

    def get_double(self, pattern: Text) -> DoubleReply:
        return self._run(fetch_request(b"GET DOUBLE\n", pattern), read_double, True)

    def get_string(self, pattern: Text) -> TextReply:
        return self._run(fetch_request(b"GET STRING\n", pattern), read_text, True)

    def get_byte(self, pattern: Text) -> TextReply:
        return self._run(fetch_request(b"GET BYTE\n", pattern), read_text, True)

    def remove_int64(self, pattern: Text) -> IntReply:
        return self._run(fetch_request(b"REMOVE INT64\n", pattern), read_int64, False)

    def remove_double(self, pattern: Text) -> DoubleReply:
        return self._run(fetch_request(b"REMOVE DOUBLE\n", pattern), read_double, False)

    def remove_string(self, pattern: Text) -> TextReply:
        return self._run(fetch_request(b"REMOVE STRING\n", pattern), read_text, False)

    def remove_byte(self, pattern: Text) -> TextReply:
        return self._run(fetch_request(b"REMOVE BYTE\n", pattern), read_text, False)

    def info(self, pattern: Text) -> InfoReply:
        return self._run(fetch_request(b"GET INFO\n", pattern), read_info, True)


LOGOUT = b"LOGOUT\n"
# How much one receive asks for: a whole pipeline's replies at a time.
RECEIVE_SIZE = 65536

Queue = TypeVar("Queue")


class QueuedCommands(Commands[Queue, Queue, Queue, Queue, Queue]):
    """Commands queued for one write: each method checks its arguments at once
    (ArgumentError, nothing queued) and returns the queue."""

    def __init__(self) -> None:
        self._queued: List[Tuple[bytes, ReplyReader, bool]] = []
        self.results: List[Any] = []

    def __len__(self) -> int:
        return len(self._queued)

    def _run(self, request: bytes, reader: ReplyReader, repeatable: bool) -> Any:
        self._queued.append((request, reader, repeatable))
        return self

    def _take_batch(self) -> Tuple[bytes, List[ReplyReader], bool]:
        """Empties the queue: the requests in one piece, their readers, and whether all of
        them may be sent again."""
        queued, self._queued = self._queued, []
        request = b"".join(entry[0] for entry in queued)
        return request, [entry[1] for entry in queued], all(entry[2] for entry in queued)


class ReplyCollector:
    """Takes the replies of one write from the front of the receive buffer, in order."""

    def __init__(self, readers: Sequence[ReplyReader]) -> None:
        self.readers = readers
        self.results: List[Any] = []
        self._start = 0

    def collect(self, received: bytearray) -> bool:
        """Takes every reply now whole in received; True once all are taken. Bytes beyond
        the last reply mean the stream is out of step: ProtocolError."""
        readers = self.readers
        while len(self.results) < len(readers):
            reply = readers[len(self.results)](received, self._start)
            if reply is None:
                return False
            value, self._start = reply
            self.results.append(value)
        if self._start != len(received):
            raise ProtocolError(f"more reply bytes than the commands get: {bytes(received[self._start:])!r}")
        return True


# The characters the pattern dialect reads as operators outside a bracket expression.
_OPERATORS = "\\^$.|?*+()[]{}"
_OPERATOR_BYTES = frozenset(_OPERATORS.encode())


def literal(text: Text) -> Text:
    """A pattern that matches the name text and nothing else: every character the pattern
    dialect reads as an operator escaped with a backslash. Returns the type it is given."""
    if isinstance(text, str):
        return "".join("\\" + c if c in _OPERATORS else c for c in text)
    data = bytes(text)
    escaped = bytearray()
    for byte in data:
        if byte in _OPERATOR_BYTES:
            escaped.append(0x5C)
        escaped.append(byte)
    return bytes(escaped)
