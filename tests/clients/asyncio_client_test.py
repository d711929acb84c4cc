"""The asyncio client against the real server: the commands, pipelines, tasks that share
one client, the eleventh connection, a restart and a server that never answers."""

from __future__ import annotations

import asyncio
import math
import socket
import unittest

import quarn_data
from support import ScriptedServer, Server, ServerTestCase, read_lines


class AsyncClientTest(ServerTestCase):
    def run_async(self, coroutine: "asyncio.Future[object]") -> object:
        return asyncio.run(coroutine)

    def test_each_kind_round_trips(self) -> None:
        async def run() -> None:
            async with quarn_data.AsyncClient("127.0.0.1", self.server.port) as c:
                cases = [
                    (c.store_int64, c.get_int64, c.remove_int64, -(1 << 63), "int64"),
                    (c.store_double, c.get_double, c.remove_double, -math.inf, "double"),
                    (c.store_string, c.get_string, c.remove_string, "naïve ☃", "string"),
                    (c.store_byte, c.get_byte, c.remove_byte, "b", "string"),
                ]
                for number, (store, get, remove, value, kind) in enumerate(cases):
                    name = self.name(str(number))
                    self.assertIsNone(await store(name, value))
                    self.assertEqual(await get(name), value)
                    self.assertEqual(await c.info(name), quarn_data.Info(name, kind))
                    self.assertEqual(await remove(name), value)
                    self.assertIsNone(await get(name))
                with self.assertRaises(quarn_data.StoreRefused):
                    await c.store_int64("n" * 127, 1)
                with self.assertRaises(quarn_data.ArgumentError):
                    await c.store_string(self.name(), "x" * 512)
                await c.store(self.name(), 1.5)
                self.assertEqual(await c.get_double(self.name()), 1.5)

        self.run_async(run())

    def test_a_pipeline_sends_its_commands_together_and_keeps_their_order(self) -> None:
        async def run() -> None:
            async with quarn_data.AsyncClient("127.0.0.1", self.server.port) as c:
                async with c.pipeline() as p:
                    p.store_int64(self.name(), 5).store_int64("n" * 127, 1).get_int64(self.name())
                    p.remove_int64(self.name()).get_int64(self.name())
                self.assertIsNone(p.results[0])
                self.assertIsInstance(p.results[1], quarn_data.StoreRefused)
                self.assertEqual(p.results[2:], [5, 5, None])
                self.assertEqual(await c.pipeline().execute(), [])

        self.run_async(run())

    def test_tasks_sharing_one_client_take_turns(self) -> None:
        async def one(c: quarn_data.AsyncClient, number: int) -> object:
            await c.store_int64(self.name(str(number)), number)
            return await c.remove_int64(self.name(str(number)))

        async def run() -> None:
            async with quarn_data.AsyncClient("127.0.0.1", self.server.port) as c:
                results = await asyncio.gather(*(one(c, number) for number in range(50)))
                self.assertEqual(results, list(range(50)))

        self.run_async(run())


class AsyncConnectionTest(unittest.TestCase):
    def test_the_eleventh_connection_is_server_full(self) -> None:
        server = Server(size=20)
        self.addCleanup(server.stop)

        async def run() -> None:
            clients = [quarn_data.AsyncClient("127.0.0.1", server.port) for _ in range(11)]
            for number, c in enumerate(clients[:10]):
                await c.store_int64(f"c{number}", number)
            with self.assertRaises(quarn_data.ServerFull):
                await clients[10].get_int64("c0")
            for c in clients:
                await c.close()

        asyncio.run(run())

    def test_a_get_after_a_restart_is_served_on_a_new_connection(self) -> None:
        server = Server()
        self.addCleanup(lambda: server.stop())

        async def run() -> None:
            nonlocal server
            async with quarn_data.AsyncClient("127.0.0.1", server.port) as c:
                await c.store_int64("count", 1)
                port = server.port
                server.stop()
                server = Server(port=port)
                self.assertIsNone(await c.get_int64("count"))
                await c.store_int64("count", 2)
                self.assertEqual(await c.get_int64("count"), 2)

        asyncio.run(run())

    def test_a_server_that_never_answers_times_out(self) -> None:
        def stay_silent(connection: socket.socket, number: int) -> None:
            read_lines(connection, 1_000_000)

        async def run(port: int) -> None:
            c = quarn_data.AsyncClient("127.0.0.1", port, timeout=0.2)
            with self.assertRaises(quarn_data.TimeoutError):
                await c.get_int64("a")
            self.assertFalse(c.connected)

        with ScriptedServer(stay_silent) as fake:
            asyncio.run(run(fake.port))


if __name__ == "__main__":
    unittest.main()
