"""The blocking client's connection: pipelines, the eleventh connection, a restarted
server, a silent one, replies out of step, and what is sent again after a break."""

from __future__ import annotations

import contextlib
import socket
import threading
import time
import unittest
from typing import List

import quarn_data
from support import WAIT_LIMIT, ScriptedServer, Server, ServerTestCase, read_lines


class PipelineTest(ServerTestCase):
    def test_results_come_in_order_with_misses_and_refusals_in_place(self) -> None:
        name = self.name()
        with quarn_data.Client("127.0.0.1", self.server.port) as c:
            p = c.pipeline()
            p.store_int64(name, -7).store_double(name + "d", 0.5).store_string(name + "s", "ünï")
            p.store_byte(name + "b", "z").store_int64("n" * 127, 1)
            p.get_int64(name).get_double(name + "d").get_string(name + "s").get_byte(name + "b")
            p.info(name + "d").get_int64(name + "s").remove_int64(name).remove_int64(name)
            self.assertEqual(len(p), 13)
            results = p.execute()
            self.assertEqual(len(p), 0)
            self.assertEqual(results[:4], [None] * 4)
            self.assertIsInstance(results[4], quarn_data.StoreRefused)
            self.assertEqual(
                results[5:],
                [-7, 0.5, "ünï", "z", quarn_data.Info(name + "d", "double"), None, -7, None],
            )
            self.assertEqual(c.get_string(name + "s"), "ünï")

    def test_a_context_manager_executes_on_exit_and_an_empty_pipeline_sends_nothing(self) -> None:
        with quarn_data.Client("127.0.0.1", self.server.port) as c:
            with c.pipeline() as p:
                p.store_int64(self.name(), 3).get_int64(self.name())
            self.assertEqual(p.results, [None, 3])
            self.assertEqual(c.pipeline().execute(), [])
            with self.assertRaises(RuntimeError):
                with c.pipeline() as p:
                    p.remove_int64(self.name())
                    raise RuntimeError("the block fails")
            self.assertEqual(c.get_int64(self.name()), 3)

    def test_an_argument_that_cannot_travel_is_refused_and_queues_nothing(self) -> None:
        with quarn_data.Client("127.0.0.1", self.server.port) as c:
            p = c.pipeline().get_int64(self.name())
            with self.assertRaises(quarn_data.ArgumentError):
                p.store_string(self.name(), "x" * 512)
            self.assertEqual(len(p), 1)
            self.assertEqual(p.execute(), [None])

    def test_a_batch_leaves_in_one_write(self) -> None:
        """The scripted server answers only once every request of the batch is there, and
        notes what each receive brought: a client that waited for a reply before sending
        the next request would time out, and one write arrives in one receive."""
        count = 40
        receives: List[bytes] = []

        def answer_the_whole_batch(connection: socket.socket, number: int) -> None:
            read_lines(connection, 2 * count, receives)
            connection.sendall(b"".join(b"%d\n" % i for i in range(count)))
            read_lines(connection, 1)  # LOGOUT

        with ScriptedServer(answer_the_whole_batch) as fake:
            with quarn_data.Client("127.0.0.1", fake.port, timeout=2.0) as c:
                p = c.pipeline()
                for i in range(count):
                    p.get_int64(f"key{i}")
                self.assertEqual(p.execute(), list(range(count)))
        self.assertEqual(fake.errors, [])
        expected = b"".join(b"GET INT64\nkey%d\n" % i for i in range(count))
        self.assertEqual(receives, [expected])


class ConnectionLimitTest(unittest.TestCase):
    def test_the_eleventh_connection_is_server_full_and_a_freed_slot_serves_again(self) -> None:
        server = Server(size=20)
        self.addCleanup(server.stop)
        clients = [quarn_data.Client("127.0.0.1", server.port) for _ in range(11)]
        for number, c in enumerate(clients[:10]):
            c.store_int64(f"c{number}", number)
        with self.assertRaises(quarn_data.ServerFull):
            clients[10].get_int64("c0")
        self.assertFalse(clients[10].connected)
        self.assertEqual(clients[9].get_int64("c9"), 9)
        clients[0].close()
        deadline = time.monotonic() + WAIT_LIMIT
        while True:
            try:
                self.assertEqual(clients[10].get_int64("c1"), 1)
                break
            except quarn_data.ServerFull:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)  # the server frees the slot once it has read LOGOUT
        for c in clients[1:]:
            c.close()

    def test_server_full_is_a_connection_error(self) -> None:
        self.assertTrue(issubclass(quarn_data.ServerFull, quarn_data.ConnectionError))
        self.assertTrue(issubclass(quarn_data.ConnectionError, quarn_data.Error))
        self.assertTrue(issubclass(quarn_data.ConnectionError, ConnectionError))
        self.assertTrue(issubclass(quarn_data.TimeoutError, TimeoutError))


class RestartTest(unittest.TestCase):
    def test_every_call_after_a_restart_is_served_on_a_new_connection(self) -> None:
        server = Server()
        port = server.port
        self.addCleanup(lambda: server.stop())
        c = quarn_data.Client("127.0.0.1", port)
        self.addCleanup(c.close)
        calls = [
            ("get", lambda: c.get_int64("count"), 42),
            ("info", lambda: c.info("count"), quarn_data.Info("count", "int64")),
            ("store", lambda: c.store_int64("other", 1), None),
            ("remove", lambda: c.remove_int64("count"), 42),
            ("pipeline", lambda: c.pipeline().get_int64("count").store_int64("x", 2).execute(), [42, None]),
        ]
        for kind, call, expected in calls:
            with self.subTest(call=kind):
                c.store_int64("served", 0)
                server.stop()
                server = Server(port=port)
                with quarn_data.Client("127.0.0.1", port) as other:
                    other.store_int64("count", 42)
                self.assertEqual(call(), expected)

    def test_a_stopped_server_is_a_connection_error(self) -> None:
        server = Server()
        c = quarn_data.Client("127.0.0.1", server.port)
        c.store_int64("count", 1)
        server.stop()
        with self.assertRaises(quarn_data.ConnectionError) as raised:
            c.get_int64("count")
        self.assertNotIsInstance(raised.exception, quarn_data.ServerFull)
        self.assertFalse(c.connected)


def answer_once_then_close(first: bytes, second: bytes = b"") -> "object":
    """A script whose first connection answers one request with first and then closes on
    the next request unanswered; a second connection answers one request with second."""

    def script(connection: socket.socket, number: int) -> None:
        if number == 0:
            read_lines(connection, 1)
            connection.sendall(first)
            read_lines(connection, 1)
            return
        read_lines(connection, 1)
        connection.sendall(second)
        read_lines(connection, 1)

    return script


class BreakTest(unittest.TestCase):
    """Each request leaves in one write and arrives in one receive, so the scripted
    servers here read a request as a receive of one line or more."""

    def test_a_get_broken_before_any_reply_byte_is_sent_once_more(self) -> None:
        with ScriptedServer(answer_once_then_close(b"1\n", b"2\n"), connections=2) as fake:
            c = quarn_data.Client("127.0.0.1", fake.port, timeout=2.0)
            self.assertEqual(c.get_int64(""), 1)
            self.assertEqual(c.get_int64(""), 2)
            c.close()
        self.assertEqual(fake.errors, [])

    def test_a_store_or_remove_broken_after_sending_is_not_sent_again(self) -> None:
        for kind in ("store", "remove"):
            with self.subTest(kind=kind):
                with ScriptedServer(answer_once_then_close(b"OK\n", b"OK\n"), connections=2) as fake:
                    c = quarn_data.Client("127.0.0.1", fake.port, timeout=2.0)
                    c.store_int64("", 1)
                    call = (lambda: c.store_int64("", 1)) if kind == "store" else (lambda: c.remove_int64(""))
                    with self.assertRaises(quarn_data.ConnectionError) as raised:
                        call()
                    self.assertNotIsInstance(raised.exception, quarn_data.ServerFull)
                    self.assertFalse(c.connected)
                    self.assertIsNone(c.store_int64("", 1))  # the next call connects anew
                    c.close()
                self.assertEqual(fake.errors, [])

    def test_a_connection_closed_before_its_first_reply_is_server_full(self) -> None:
        def close_at_once(connection: socket.socket, number: int) -> None:
            pass

        with ScriptedServer(close_at_once, connections=2) as fake:
            for call in (lambda c: c.get_int64("a"), lambda c: c.store_int64("a", 1)):
                with self.assertRaises(quarn_data.ServerFull):
                    call(quarn_data.Client("127.0.0.1", fake.port, timeout=2.0))

    def test_a_server_that_never_answers_times_out_and_the_connection_closes(self) -> None:
        def stay_silent(connection: socket.socket, number: int) -> None:
            read_lines(connection, 1_000_000)  # until the client closes

        with ScriptedServer(stay_silent, connections=2) as fake:
            for call in (lambda c: c.get_int64("a"), lambda c: c.pipeline().store_int64("a", 1).execute()):
                c = quarn_data.Client("127.0.0.1", fake.port, timeout=0.2)
                started = time.monotonic()
                with self.assertRaises(quarn_data.TimeoutError):
                    call(c)
                self.assertLess(time.monotonic() - started, WAIT_LIMIT)
                self.assertFalse(c.connected)

    def test_a_connect_that_is_not_accepted_in_time_is_a_timeout(self) -> None:
        """A listener that never accepts, with its queue of one connection full, lets
        every further connect wait."""
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(0)
            port = listener.getsockname()[1]
            for _ in range(8):
                held = socket.socket()
                self.addCleanup(held.close)
                held.settimeout(0.2)
                try:
                    held.connect(("127.0.0.1", port))
                except socket.timeout:
                    break  # the queue is full
            else:
                self.skipTest("the listener's queue never filled")
            c = quarn_data.Client("127.0.0.1", port, connect_timeout=0.2)
            with self.assertRaises(quarn_data.TimeoutError):
                c.get_int64("a")
            self.assertFalse(c.connected)

    def test_a_reply_out_of_step_is_a_protocol_error_and_closes_the_connection(self) -> None:
        cases = [
            ("get_int64", b"OK\n"),
            ("get_int64", b"4x\n"),
            ("get_int64", b"1\n2\n"),
            ("get_double", b"1_0.5\n"),
            ("get_double", b"half\n"),
            ("store_int64", b"42\n"),
            ("info", b"name\nTEXT\nOK\n"),
            ("info", b"name\nINT64\nERROR\n"),
            ("get_string", b"x" * 20000),
        ]
        for method, reply in cases:
            with self.subTest(method=method, reply=reply[:20]):

                def answer(connection: socket.socket, number: int, reply: bytes = reply) -> None:
                    read_lines(connection, 1)
                    connection.sendall(reply)
                    read_lines(connection, 1)

                with ScriptedServer(answer) as fake:
                    c = quarn_data.Client("127.0.0.1", fake.port, timeout=2.0)
                    arguments = ("a", 1) if method.startswith("store") else ("a",)
                    with self.assertRaises(quarn_data.ProtocolError):
                        getattr(c, method)(*arguments)
                    self.assertFalse(c.connected)
                self.assertEqual(fake.errors, [])

    def test_bytes_that_no_request_asked_for_are_a_protocol_error(self) -> None:
        """On loopback a send is in the peer's receive queue once it returns, so the bytes
        sent after the reply are there when the next call looks."""
        got_reply = threading.Event()
        sent_unasked = threading.Event()

        def answer_then_send_more(connection: socket.socket, number: int) -> None:
            read_lines(connection, 1)
            connection.sendall(b"1\n")
            if got_reply.wait(WAIT_LIMIT):
                connection.sendall(b"2\n")
                sent_unasked.set()
            # The client closes with "2" unread, which resets the connection.
            with contextlib.suppress(ConnectionResetError):
                read_lines(connection, 1)

        with ScriptedServer(answer_then_send_more) as fake:
            c = quarn_data.Client("127.0.0.1", fake.port, timeout=2.0)
            self.assertEqual(c.get_int64("a"), 1)
            got_reply.set()
            self.assertTrue(sent_unasked.wait(WAIT_LIMIT))
            with self.assertRaises(quarn_data.ProtocolError):
                c.store_int64("a", 1)
            self.assertFalse(c.connected)
        self.assertEqual(fake.errors, [])

    def test_close_sends_logout(self) -> None:
        received: List[bytes] = []

        def note(connection: socket.socket, number: int) -> None:
            received.append(read_lines(connection, 2))
            connection.sendall(b"text\n")
            received.append(connection.recv(100))

        with ScriptedServer(note) as fake:
            with quarn_data.Client("127.0.0.1", fake.port, timeout=2.0) as c:
                self.assertEqual(c.get_string("p"), "text")
        self.assertEqual(received, [b"GET STRING\np\n", b"LOGOUT\n"])

    def test_a_refused_connect_is_a_connection_error(self) -> None:
        with socket.socket() as unused:
            unused.bind(("127.0.0.1", 0))
            port = unused.getsockname()[1]
            with self.assertRaises(quarn_data.ConnectionError):
                quarn_data.Client("127.0.0.1", port).get_int64("a")


if __name__ == "__main__":
    unittest.main()
