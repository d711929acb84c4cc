"""The pool: twenty threads over the server's ten connections, the wait for a free one,
and connections the server closed while they were idle."""

from __future__ import annotations

import threading
import unittest
from typing import List

import quarn_data
from support import WAIT_LIMIT, Server


class PoolTest(unittest.TestCase):
    def setUp(self) -> None:
        self.server = Server(size=500)
        self.addCleanup(lambda: self.server.stop())

    def test_twenty_threads_share_ten_connections(self) -> None:
        threads, rounds = 20, 25
        failures: List[BaseException] = []
        pool = quarn_data.Pool("127.0.0.1", self.server.port, max_connections=10, wait=WAIT_LIMIT)
        self.addCleanup(pool.close)

        def work(thread: int) -> None:
            try:
                for step in range(rounds):
                    name = f"t{thread}_{step}"
                    with pool.client() as c:
                        c.store_int64(name, thread * 1000 + step)
                    with pool.client() as c:
                        with c.pipeline() as p:
                            p.get_int64(name).remove_int64(name)
                        if p.results != [thread * 1000 + step] * 2:
                            raise AssertionError(f"{name}: {p.results}")
            except BaseException as error:  # reported by the test below
                failures.append(error)

        workers = [threading.Thread(target=work, args=(thread,)) for thread in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(WAIT_LIMIT * 3)
        self.assertFalse(any(worker.is_alive() for worker in workers))
        self.assertEqual(failures, [])
        self.assertLessEqual(pool._made, 10)
        with pool.client() as c:
            self.assertIsNone(c.info(".*"))

    def test_a_borrow_waits_for_a_free_connection_and_gives_up_after_wait(self) -> None:
        pool = quarn_data.Pool("127.0.0.1", self.server.port, max_connections=1, wait=0.5)
        self.addCleanup(pool.close)
        with pool.client() as first:
            first.store_int64("held", 1)
            with self.assertRaises(quarn_data.TimeoutError):
                with pool.client():
                    pass
        got: List[object] = []

        def borrow_later() -> None:
            with pool.client() as c:
                got.append(c.get_int64("held"))

        with pool.client() as holder:
            waiter = threading.Thread(target=borrow_later)
            waiter.start()
            waiter.join(0.1)
            self.assertEqual(got, [])  # still waiting for the holder's connection
            holder.store_int64("held", 2)
        waiter.join(WAIT_LIMIT)
        self.assertEqual(got, [1])

    def test_a_connection_closed_while_idle_is_replaced(self) -> None:
        pool = quarn_data.Pool("127.0.0.1", self.server.port, max_connections=2)
        self.addCleanup(pool.close)
        with pool.client() as c:
            c.store_int64("before", 1)
        port = self.server.port
        self.server.stop()
        self.server = Server(port=port)
        with pool.client() as c:
            c.store_int64("after", 2)  # a STORE is never sent twice: it went on a new connection
            self.assertEqual(c.get_int64("after"), 2)
            self.assertIsNone(c.get_int64("before"))

    def test_a_closed_pool_lends_nothing(self) -> None:
        pool = quarn_data.Pool("127.0.0.1", self.server.port)
        pool.close()
        with self.assertRaises(quarn_data.Error):
            with pool.client():
                pass


if __name__ == "__main__":
    unittest.main()
