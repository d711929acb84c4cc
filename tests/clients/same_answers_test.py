"""Every client gives the same answers: one seeded command stream, played by each
client's stream runner against a server started afresh for each runner, must print the
same lines byte for byte. Runners: the Python client's, the C++ client's (built with
the tests) and, where node is installed and the Node client is in the tree, the Node
client's. Touches only the servers and runners it starts."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import unittest
from typing import Dict, List, Tuple

from support import Server

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(os.path.dirname(HERE))
NODE_CLIENT = os.path.join(TREE, "clients", "node")
NODE_RUNNER = os.path.join(NODE_CLIENT, "test", "stream_runner.mjs")
TABLE_SIZE = 64  # small enough that the table fills and some stores are refused
STREAMS = [(20270103, 2000), (7, 2000)]
ANSWER_WORDS = ["ok", "refused", "none", "int", "double", "text", "info"]


def runners() -> List[Tuple[str, List[str], str]]:
    """(name, command before HOST PORT, working directory) of each runner that can run."""
    found = [
        ("python", [sys.executable, os.path.join(HERE, "stream_runner.py")], HERE),
        ("c++", [os.environ["QUARN_STREAM_RUNNER_CPP"]], HERE),
    ]
    node = shutil.which("node")
    if node and os.path.isfile(NODE_RUNNER):
        found.append(("node", [node, NODE_RUNNER], NODE_CLIENT))
    return found


def stream(seed: int, count: int) -> bytes:
    return subprocess.run(
        [sys.executable, os.path.join(HERE, "command_stream.py"), "--seed", str(seed), "--count", str(count)],
        check=True, capture_output=True, timeout=60,
    ).stdout


def play(command: List[str], directory: str, commands: bytes) -> bytes:
    server = Server(TABLE_SIZE)
    try:
        finished = subprocess.run(
            command + ["127.0.0.1", str(server.port)],
            input=commands, capture_output=True, cwd=directory, timeout=120,
        )
    finally:
        server.stop()
    if finished.returncode != 0:
        raise AssertionError(f"{command} ended with {finished.returncode}: {finished.stderr.decode()}")
    return finished.stdout


class SameAnswersTest(unittest.TestCase):
    def test_clients_give_the_same_answers(self) -> None:
        found = runners()
        print("runners:", ", ".join(name for name, _, _ in found), file=sys.stderr)
        for seed, count in STREAMS:
            commands = stream(seed, count)
            outputs: Dict[str, bytes] = {}
            for name, command, directory in found:
                with self.subTest(seed=seed, runner=name):
                    outputs[name] = play(command, directory, commands)
                    lines = outputs[name].decode().splitlines()
                    self.assertEqual(len(lines), count)
                    words = {line.split(" ", 1)[0] for line in lines}
                    self.assertEqual(words, set(ANSWER_WORDS), "the stream should bring every answer")
            reference = outputs["python"]
            for name, output in outputs.items():
                with self.subTest(seed=seed, runner=name, compared_with="python"):
                    self.assertEqual(output, reference)


if __name__ == "__main__":
    unittest.main()
