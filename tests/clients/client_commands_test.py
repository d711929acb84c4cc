"""The blocking client's commands against the real server: every kind stored, fetched and
removed, misses, refusals, the line limits, texts beyond ASCII and the number ranges."""

from __future__ import annotations

import math
import struct
import unittest

import quarn_data
from support import Server, ServerTestCase

INT64_MIN = -(1 << 63)
INT64_MAX = (1 << 63) - 1


class CommandTest(ServerTestCase):
    def setUp(self) -> None:
        self.client = quarn_data.Client("127.0.0.1", self.server.port)

    def tearDown(self) -> None:
        self.client.close()

    def test_each_kind_round_trips_through_store_get_info_and_remove(self) -> None:
        c = self.client
        cases = [
            ("int64", c.store_int64, c.get_int64, c.remove_int64, 42, "int64"),
            ("int64", c.store_int64, c.get_int64, c.remove_int64, INT64_MIN, "int64"),
            ("int64", c.store_int64, c.get_int64, c.remove_int64, INT64_MAX, "int64"),
            ("double", c.store_double, c.get_double, c.remove_double, -2.5, "double"),
            ("double", c.store_double, c.get_double, c.remove_double, math.inf, "double"),
            ("double", c.store_double, c.get_double, c.remove_double, -math.inf, "double"),
            ("double", c.store_double, c.get_double, c.remove_double, 1e300, "double"),
            ("string", c.store_string, c.get_string, c.remove_string, "hello world", "string"),
            ("string", c.store_string, c.get_string, c.remove_string, "", "string"),
            ("string", c.store_string, c.get_string, c.remove_string, "ends in a return\r", "string"),
            ("byte", c.store_byte, c.get_byte, c.remove_byte, "x", "string"),
            ("byte", c.store_byte, c.get_byte, c.remove_byte, "longer than a byte", "string"),
        ]
        for number, (kind, store, get, remove, value, info_kind) in enumerate(cases):
            with self.subTest(kind=kind, value=value):
                name = self.name(str(number))
                self.assertIsNone(store(name, value))
                self.assertEqual(get(name), value)
                self.assertEqual(c.info(name), quarn_data.Info(name, info_kind))
                self.assertEqual(remove(name), value)
                self.assertIsNone(get(name))
                self.assertIsNone(c.info(name))

    def test_doubles_come_back_with_ten_decimals(self) -> None:
        cases = [(0.5, 0.5), (1 / 3, 0.3333333333), (5e-324, 0.0), (-0.0, -0.0), (123456.00000000004, 123456.0)]
        for number, (stored, fetched) in enumerate(cases):
            with self.subTest(stored=stored):
                name = self.name(str(number))
                self.client.store_double(name, stored)
                got = self.client.remove_double(name)
                self.assertEqual(struct.pack("<d", got), struct.pack("<d", fetched))

    def test_nan_comes_back_as_nan(self) -> None:
        self.client.store_double(self.name(), math.nan)
        got = self.client.get_double(self.name())
        self.assertTrue(isinstance(got, float) and math.isnan(got), got)

    def test_a_get_of_another_kind_or_of_no_name_is_none(self) -> None:
        c = self.client
        c.store_string(self.name("text"), "12")
        c.store_int64(self.name("int"), 7)
        cases = [
            (c.get_int64, "text"),
            (c.get_double, "int"),
            (c.get_string, "int"),
            (c.get_byte, "int"),
            (c.remove_int64, "text"),
            (c.remove_string, "int"),
            (c.get_int64, "nothing"),
        ]
        for fetch, suffix in cases:
            with self.subTest(fetch=fetch.__name__, element=suffix):
                self.assertIsNone(fetch(self.name(suffix)))
        self.assertEqual(c.get_string(self.name("text")), "12")
        self.assertEqual(c.get_int64(self.name("int")), 7)

    def test_the_first_match_in_table_order_decides(self) -> None:
        c = self.client
        c.store_int64(self.name(), 1)
        c.store_int64(self.name(), 2)
        self.assertEqual(c.get_int64(self.name() + "|nothing"), 1)
        self.assertEqual(c.remove_int64(self.name()), 1)
        self.assertEqual(c.get_int64(self.name()), 2)

    def test_store_picks_the_kind_by_the_value_type(self) -> None:
        cases = [(7, "int64"), (INT64_MIN, "int64"), (0.25, "double"), ("text", "string"), (b"\xff", "string")]
        for number, (value, kind) in enumerate(cases):
            with self.subTest(value=value):
                name = self.name(str(number))
                self.client.store(name, value)
                self.assertEqual(self.client.info(name), quarn_data.Info(name, kind))

    def test_values_that_no_kind_takes_are_refused_before_sending(self) -> None:
        c = self.client
        cases = [
            (c.store, True),
            (c.store, None),
            (c.store, [1]),
            (c.store_int64, INT64_MAX + 1),
            (c.store_int64, INT64_MIN - 1),
            (c.store_int64, 1.0),
            (c.store_int64, False),
            (c.store_double, "1.5"),
            (c.store_double, 10**400),
            (c.store_string, 5),
        ]
        for store, value in cases:
            with self.subTest(store=store.__name__, value=value):
                with self.assertRaises(quarn_data.ArgumentError):
                    store(self.name(), value)
        self.assertIsNone(c.info(self.name()))

    def test_texts_beyond_ascii_travel_as_utf8_and_raw_bytes_come_back_whole(self) -> None:
        cases = [
            ("café ☕ 𝄞", "café ☕ 𝄞"),
            ("ä" * 255, "ä" * 255),
            (b"\x80\xff\xfe", "\udc80\udcff\udcfe"),
            ("\udcff", "\udcff"),
        ]
        for number, (stored, fetched) in enumerate(cases):
            with self.subTest(stored=stored):
                name = self.name(str(number)) + "é"
                self.client.store_string(name, stored)
                got = self.client.remove_string(quarn_data.literal(name))
                self.assertEqual(got, fetched)
                raw = stored if isinstance(stored, bytes) else stored.encode("utf-8", "surrogateescape")
                self.assertEqual(got.encode("utf-8", "surrogateescape"), raw)

    def test_names_and_patterns_may_be_bytes(self) -> None:
        self.client.store_int64(self.name().encode() + b"\xe9", 5)
        self.assertEqual(self.client.info(self.name() + ".*"), quarn_data.Info(self.name() + "\udce9", "int64"))
        self.assertEqual(self.client.get_int64(self.name().encode() + b"\xe9"), 5)

    def test_511_byte_lines_travel_and_512_byte_ones_are_refused_before_sending(self) -> None:
        c = self.client
        name = self.name()
        c.store_string(name, "v" * 511)
        self.assertEqual(c.get_string(name), "v" * 511)
        self.assertIsNone(c.get_string(name + "x" * (511 - len(name))))
        self.assertIsNone(c.get_string("é" * 255 + "x"))  # 511 bytes of UTF-8
        with self.assertRaises(quarn_data.StoreRefused):
            c.store_string("n" * 511, "value")  # travels; too long a name to store
        refused = [
            (c.store_string, (name, "v" * 512)),
            (c.store_string, ("n" * 512, "v")),
            (c.store_string, (name, "é" * 256)),
            (c.get_string, ("p" * 512,)),
            (c.info, ("p" * 512,)),
            (c.remove_int64, ("é" * 256,)),
        ]
        for call, arguments in refused:
            with self.subTest(call=call.__name__, length=len(arguments[-1])):
                with self.assertRaises(quarn_data.ArgumentError):
                    call(*arguments)
        self.assertEqual(c.remove_string(name), "v" * 511)

    def test_lines_with_a_newline_or_nul_are_refused_before_sending(self) -> None:
        c = self.client
        cases = [
            (c.store_string, (self.name(), "two\nlines")),
            (c.store_string, (self.name("\n"), "v")),
            (c.store_string, (self.name(), "nul\0inside")),
            (c.store_int64, (b"nul\0", 1)),
            (c.get_int64, ("a\n",)),
            (c.info, ("\0",)),
            (c.store_string, (self.name(), "\ud800")),
        ]
        for call, arguments in cases:
            with self.subTest(call=call.__name__, arguments=arguments):
                with self.assertRaises(quarn_data.ArgumentError):
                    call(*arguments)
        self.assertIsNone(c.info(self.name() + ".*"))

    def test_names_longer_than_126_bytes_are_refused_by_the_server(self) -> None:
        c = self.client
        c.store_int64("n" * 126, 1)
        with self.assertRaises(quarn_data.StoreRefused):
            c.store_int64("n" * 127, 2)
        self.assertEqual(c.remove_int64("n" * 126), 1)
        self.assertIsNone(c.get_int64("n{126,}"))

    def test_literal_matches_only_the_name_it_escapes(self) -> None:
        names = ["a.b", "a+b", "(x)|y", "[z]{2}", "^$\\*?", "caf\u00e9.", "plain"]
        c = self.client
        for number, name in enumerate(names):
            c.store_int64(self.name("decoy") + name.replace(".", "X").replace("+", "") + "_", -1)
            c.store_int64(self.name() + name, number)
        for number, name in enumerate(names):
            with self.subTest(name=name):
                self.assertEqual(c.get_int64(quarn_data.literal(self.name() + name)), number)
                self.assertEqual(c.info(quarn_data.literal(self.name() + name)).name, self.name() + name)
        self.assertEqual(quarn_data.literal(b"a.b\xff"), b"a\\.b\xff")


class FullTableTest(unittest.TestCase):
    def test_a_store_into_a_full_table_is_refused_and_the_connection_goes_on(self) -> None:
        server = Server(size=2)
        self.addCleanup(server.stop)
        with quarn_data.Client("127.0.0.1", server.port) as c:
            c.store_int64("a", 1)
            c.store_string("b", "two")
            with self.assertRaises(quarn_data.StoreRefused):
                c.store_double("c", 3.0)
            self.assertEqual(c.remove_int64("a"), 1)
            c.store_double("c", 3.0)
            self.assertEqual(c.info("c"), quarn_data.Info("c", "double"))


if __name__ == "__main__":
    unittest.main()
