"""Writes a seeded stream of commands, one JSON object a line, that every client's stream
runner plays against a server so that their answers can be compared byte for byte.

    command_stream.py --seed N --count M

Lines: {"op":"store","kind":K,"name":S,"value":V}, {"op":"get"|"remove","kind":K,
"pattern":S} and {"op":"info","pattern":S}, K one of "int64", "double", "string",
"byte". An int64 value is a decimal string over the whole signed 64-bit range, a double
value a text the server reads ("1.5", "-0.25", "1e300", "inf", "nan"), a string or byte
value a text of at most 511 bytes of UTF-8 with no newline and no NUL. Names and
patterns come from small pools, so that lookups hit and miss, find other kinds first,
and a few stores are refused (names over 126 bytes; a full table, on a small server).
No name is "ERROR", which GET INFO could not tell from a miss. Touches nothing but
standard output.
"""

from __future__ import annotations

import argparse
import json
import random
import sys
from typing import Dict, List

INT64_MIN = -(1 << 63)
INT64_MAX = (1 << 63) - 1
LONGEST_LINE = 511

NAMES = [
    "count", "ratio", "greeting", "k0", "k1", "k2", "k3", "user:1", "user:2", "a.b", "a+b",
    "é", "naïve", "☃ snow", "𝄞clef", "", "tab\there", "cr\r", "n" * 126, "o" * 127, "ü" * 64,
]
PATTERNS = [
    "k[0-9]", "user:.*", ".*", "(k|user:)1", ".*é.*", "a.b", "a\\.b", "a\\+b", "[", "a{2,1}",
    "(?!k).*", "n{126}", "o+", "ü{64}", "☃.*", ".", "", "tab\\there", "cr.", "\\w+",
]
DOUBLES = [
    "0.5", "-0.25", "1e300", "-1e300", "inf", "-inf", "nan", "0", "-0", "5e-324", "123.456",
    "1e-5", "2.5e-10", "1.7976931348623157e308", "3.141592653589793", "1e22", "-7",
]
CHARACTERS = "abcXYZ019 .:-_\t\r\x01\x7f" + "éüß€☃𝄞中"
KINDS = ["int64", "double", "string", "byte"]


def int64_value(rng: random.Random) -> str:
    choice = rng.random()
    if choice < 0.2:
        return str(rng.choice([INT64_MIN, INT64_MAX, 0, -1, 1, INT64_MIN + 1, INT64_MAX - 1]))
    if choice < 0.6:
        return str(rng.randint(-1000, 1000))
    return str(rng.randint(INT64_MIN, INT64_MAX))


def double_value(rng: random.Random) -> str:
    if rng.random() < 0.6:
        return rng.choice(DOUBLES)
    return repr(rng.uniform(-1e6, 1e6) * 10 ** rng.randint(-20, 20))


def text_value(rng: random.Random, longest: int) -> str:
    """Up to longest bytes of UTF-8 (sometimes exactly the limit), never "ERROR"."""
    budget = longest if rng.random() < 0.1 else rng.randint(0, longest)
    characters: List[str] = []
    used = 0
    while True:
        character = rng.choice(CHARACTERS)
        size = len(character.encode())
        if used + size > budget:
            break
        characters.append(character)
        used += size
    while used < budget:  # fills with ASCII up to the chosen length exactly
        characters.append("z")
        used += 1
    return "".join(characters)


def byte_value(rng: random.Random) -> str:
    if rng.random() < 0.8:
        return rng.choice(CHARACTERS)
    return text_value(rng, 4)


def exact(name: str) -> str:
    """The pattern that matches name alone."""
    return "".join("\\" + c if c in "\\^$.|?*+()[]{}" else c for c in name)


class Commands:
    """Draws commands. Half the lookups aim at a name stored before, by a pattern that
    matches it alone and with the kind it was first stored with, so that removes free
    records and the table does not stay full."""

    def __init__(self, seed: int) -> None:
        self.rng = random.Random(seed)
        self.stored: Dict[str, List[str]] = {}  # the kinds stored under each name, oldest first

    def next(self) -> Dict[str, str]:
        rng = self.rng
        choice = rng.random()
        kind = rng.choice(KINDS)
        if choice < 0.3:
            return self.store(kind)
        aimed = [name for name, kinds in self.stored.items() if kinds]
        if choice < 0.9 and aimed and rng.random() < 0.5:
            name = rng.choice(aimed)
            kinds = self.stored[name]
            kind = kinds.pop(0) if choice >= 0.6 else kinds[0]
            if kind in ("string", "byte"):
                kind = rng.choice(["string", "byte"])
            return {"op": "get" if choice < 0.6 else "remove", "kind": kind, "pattern": exact(name)}
        pattern = rng.choice(NAMES if rng.random() < 0.5 else PATTERNS)
        if choice < 0.9:
            return {"op": "get" if choice < 0.6 else "remove", "kind": kind, "pattern": pattern}
        return {"op": "info", "pattern": pattern}

    def store(self, kind: str) -> Dict[str, str]:
        makers = {
            "int64": int64_value,
            "double": double_value,
            "string": lambda r: text_value(r, LONGEST_LINE),
            "byte": byte_value,
        }
        name = self.rng.choice(NAMES)
        if len(name.encode()) <= 126:
            self.stored.setdefault(name, []).append(kind)
        return {"op": "store", "kind": kind, "name": name, "value": makers[kind](self.rng)}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--count", type=int, required=True)
    arguments = parser.parse_args()
    commands = Commands(arguments.seed)
    out = sys.stdout.buffer
    for _ in range(arguments.count):
        out.write(json.dumps(commands.next(), ensure_ascii=False).encode() + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
