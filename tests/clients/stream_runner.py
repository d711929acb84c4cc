"""Plays a command stream (command_stream.py) through the Python client against the
server at HOST PORT, one connection, and prints one line per command:

    ok | refused | none | int <decimal> | double nan | double <16 hex digits of the bits>
    | text <hex of the UTF-8 bytes> | info <hex of the name's bytes> <kind>

    stream_runner.py HOST PORT < stream

Any other failure ends it with status 1. Touches only its connection.
"""

from __future__ import annotations

import json
import math
import struct
import sys
from typing import Any, Dict

import quarn_data


def answer(result: Any) -> str:
    if result is None:
        return "none"
    if isinstance(result, int):
        return f"int {result}"
    if isinstance(result, float):
        return "double nan" if math.isnan(result) else "double " + struct.pack(">d", result).hex()
    if isinstance(result, quarn_data.Info):
        return f"info {result.name.encode('utf-8', 'surrogateescape').hex()} {result.kind}"
    return "text " + result.encode("utf-8", "surrogateescape").hex()


def run(client: quarn_data.Client, command: Dict[str, str]) -> str:
    op = command["op"]
    if op == "info":
        return answer(client.info(command["pattern"]))
    kind = command["kind"]
    if op in ("get", "remove"):
        return answer(getattr(client, f"{op}_{kind}")(command["pattern"]))
    value: Any = command["value"]
    if kind == "int64":
        value = int(value)
    elif kind == "double":
        value = float(value)
    try:
        getattr(client, f"store_{kind}")(command["name"], value)
    except quarn_data.StoreRefused:
        return "refused"
    return "ok"


def main() -> int:
    if len(sys.argv) != 3:
        print("usage: stream_runner.py HOST PORT < stream", file=sys.stderr)
        return 2
    out = sys.stdout
    with quarn_data.Client(sys.argv[1], int(sys.argv[2])) as client:
        for line in sys.stdin.buffer:
            out.write(run(client, json.loads(line.decode())) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
