"""What the client tests share: the real server started on a free loopback port, and
small scripted servers that answer as a test tells them. Touches only the processes and
sockets it starts, each ended by its own pid or handle.

The server binary comes from QUARN_DATA_SERVER, which CTest sets to the server of the
same build; to run them all by hand, from this directory:

    QUARN_DATA_SERVER=../../build/quarn-data PYTHONPATH=../../clients/python \
        /usr/bin/python3 -m unittest discover -p '*_test.py'
"""

from __future__ import annotations

import os
import re
import select
import signal
import socket
import subprocess
import threading
import time
import unittest
from typing import Callable, List, Optional

WAIT_LIMIT = 20.0  # the longest any test waits for what must come


def server_binary() -> str:
    path = os.environ.get("QUARN_DATA_SERVER", "")
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError(f"QUARN_DATA_SERVER={path!r} does not name the server binary")
    return path


class Server:
    """quarn-data on 127.0.0.1: on a port the system picks, or on port when given (a
    restart on the port of a server stopped before)."""

    def __init__(self, size: int = 200, port: int = 0) -> None:
        self.size = size
        self.process = subprocess.Popen(
            [server_binary(), "-b", "127.0.0.1", "-q", "-s", str(size), "-p", str(port)],
            stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        try:
            self.port = self._wait_for_port() if port == 0 else self._wait_for_listener(port)
        except BaseException:
            self.stop()
            raise

    def _wait_for_port(self) -> int:
        """The port of the line "listening on port N" that a server started on port 0 writes
        to standard error once it listens."""
        assert self.process.stderr is not None
        descriptor = self.process.stderr.fileno()
        text = b""
        deadline = time.monotonic() + WAIT_LIMIT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([descriptor], [], [], deadline - time.monotonic())
            if not ready:
                break
            chunk = os.read(descriptor, 4096)
            if not chunk:
                break
            text += chunk
            found = re.search(rb"listening on port (\d+)\n", text)
            if found:
                return int(found.group(1))
        raise RuntimeError(f"the server did not say its port: {text!r}")

    def _wait_for_listener(self, port: int) -> int:
        deadline = time.monotonic() + WAIT_LIMIT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"the server ended with status {self.process.returncode}")
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1.0) as probe:
                    probe.sendall(b"LOGOUT\n")
                    return port
            except OSError:
                time.sleep(0.02)
        raise RuntimeError(f"the server did not listen on port {port}")

    def stop(self) -> None:
        """SIGTERM, which releases the table, then waits for the end."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(WAIT_LIMIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(WAIT_LIMIT)
        for stream in (self.process.stdin, self.process.stderr):
            if stream is not None:
                stream.close()


class ServerTestCase(unittest.TestCase):
    """One server for the whole class; each test names its elements after itself, so
    that what one test stores no other test finds."""

    server: Server
    server_size = 200

    @classmethod
    def setUpClass(cls) -> None:
        cls.server = Server(cls.server_size)

    @classmethod
    def tearDownClass(cls) -> None:
        cls.server.stop()

    def name(self, suffix: str = "") -> str:
        """A name of this test's own: letters, digits and underscores only."""
        return re.sub(r"\W", "_", self.id().rsplit(".", 1)[-1]) + suffix


# A scripted server's script: given the accepted connection and the number of the
# connection (0 for the first), it reads and answers as the test needs.
Script = Callable[[socket.socket, int], None]


class ScriptedServer:
    """A listener on 127.0.0.1 whose connections one thread serves in turn, each by the
    script. Closed, with its thread joined, by close()."""

    def __init__(self, script: Script, connections: int = 1) -> None:
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self._listener.settimeout(WAIT_LIMIT)
        self.port = self._listener.getsockname()[1]
        self.errors: List[BaseException] = []
        self._thread = threading.Thread(target=self._serve, args=(script, connections), daemon=True)
        self._thread.start()

    def _serve(self, script: Script, connections: int) -> None:
        try:
            for number in range(connections):
                connection, _ = self._listener.accept()
                with connection:
                    connection.settimeout(WAIT_LIMIT)
                    script(connection, number)
        except BaseException as error:  # handed to the test, which reports it
            self.errors.append(error)

    def close(self) -> None:
        self._listener.close()
        self._thread.join(WAIT_LIMIT)

    def __enter__(self) -> ScriptedServer:
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()


def read_lines(connection: socket.socket, count: int, received: Optional[List[bytes]] = None) -> bytes:
    """Reads until count newlines have arrived and returns the bytes; each recv's bytes are
    added to received when it is given. Empty when the peer closed before."""
    data = b""
    while data.count(b"\n") < count:
        chunk = connection.recv(65536)
        if not chunk:
            return b""
        if received is not None:
            received.append(chunk)
        data += chunk
    return data
