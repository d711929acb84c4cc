"""python_clients.py: the Python client against quarn-data beside redis-py against Redis,
one connection each, one request at a time and pipelined, on loopback only.

Starts quarn-data (this tree's build) and redis-server itself on free ports of
127.0.0.1 (Redis with no persistence, in a scratch directory), runs every workload
against both in interleaved rounds, stops each server by its pid, and prints the median
requests per second of each workload and the ratio of the two clients.

    make && /usr/bin/python3 bench/python_clients.py
    ROUNDS=5 REQUESTS=40000 /usr/bin/python3 bench/python_clients.py

Workloads: "get" (GETs of preloaded exact names), "store" (a store and the remove of the
same name: STORE INT64 and REMOVE INT64, SET and DEL), each one request at a time and
pipelined PIPELINE deep (default 16). Settings (environment): BUILD (default build),
ROUNDS (3), REQUESTS per run (20000), KEYS preloaded (1000), PIPELINE (16). redis-py is
Debian's python3-redis; run this with /usr/bin/python3, which finds it.
"""

from __future__ import annotations

import os
import re
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any, Callable, Dict, List, Tuple

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "clients", "python"))

import quarn_data  # noqa: E402  (from this tree, after the path is set)

BUILD = os.environ.get("BUILD", "build")
ROUNDS = int(os.environ.get("ROUNDS", "3"))
REQUESTS = int(os.environ.get("REQUESTS", "20000"))
KEYS = int(os.environ.get("KEYS", "1000"))
PIPELINE = int(os.environ.get("PIPELINE", "16"))
START_LIMIT = 20.0


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_listener(process: subprocess.Popen, port: int) -> None:
    deadline = time.monotonic() + START_LIMIT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"the server ended with status {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1.0).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"no server listens on port {port}")


def start_quarn() -> Tuple[subprocess.Popen, int]:
    server = os.path.join(ROOT, BUILD, "quarn-data")
    process = subprocess.Popen(
        [server, "-b", "127.0.0.1", "-q", "-s", str(KEYS + 2 * PIPELINE + 10), "-p", "0"],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
    )
    assert process.stderr is not None
    text = b""
    deadline = time.monotonic() + START_LIMIT
    while time.monotonic() < deadline and select.select([process.stderr], [], [], 1.0)[0]:
        chunk = os.read(process.stderr.fileno(), 4096)
        if not chunk:
            break
        text += chunk
        found = re.search(rb"listening on port (\d+)\n", text)
        if found:
            return process, int(found.group(1))
    stop(process)
    raise RuntimeError(f"quarn-data did not say its port: {text!r}")


def start_redis(scratch: str) -> Tuple[subprocess.Popen, int]:
    port = free_port()
    process = subprocess.Popen(
        ["redis-server", "--bind", "127.0.0.1", "--port", str(port), "--save", "", "--appendonly", "no",
         "--dir", scratch, "--daemonize", "no"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    wait_for_listener(process, port)
    return process, port


def stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(START_LIMIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(START_LIMIT)


def names() -> List[str]:
    return [f"key:{i:06d}" for i in range(KEYS)]


# A workload: given the connection, runs REQUESTS requests and checks every reply.
Workload = Callable[[object], None]


def quarn_workloads() -> Dict[str, Workload]:
    keys = names()

    def get_one(c: quarn_data.Client) -> None:
        for i in range(REQUESTS):
            if c.get_int64(keys[i % KEYS]) != i % KEYS:
                raise AssertionError("wrong value")

    def get_piped(c: quarn_data.Client) -> None:
        for start in range(0, REQUESTS, PIPELINE):
            p = c.pipeline()
            for i in range(start, start + PIPELINE):
                p.get_int64(keys[i % KEYS])
            if p.execute() != [i % KEYS for i in range(start, start + PIPELINE)]:
                raise AssertionError("wrong values")

    def store_one(c: quarn_data.Client) -> None:
        for i in range(REQUESTS // 2):
            c.store_int64("fresh", i)
            if c.remove_int64("fresh") != i:
                raise AssertionError("wrong value")

    def store_piped(c: quarn_data.Client) -> None:
        for start in range(0, REQUESTS, PIPELINE):
            p = c.pipeline()
            for i in range(start, start + PIPELINE // 2):
                p.store_int64(f"fresh{i % PIPELINE}", i).remove_int64(f"fresh{i % PIPELINE}")
            if p.execute()[1::2] != list(range(start, start + PIPELINE // 2)):
                raise AssertionError("wrong values")

    return {"get": get_one, "get pipelined": get_piped, "store": store_one, "store pipelined": store_piped}


def redis_workloads() -> Dict[str, Workload]:
    """The same workloads over a redis-py connection."""
    keys = names()

    def get_one(r: Any) -> None:
        for i in range(REQUESTS):
            if int(r.get(keys[i % KEYS])) != i % KEYS:
                raise AssertionError("wrong value")

    def get_piped(r: Any) -> None:
        for start in range(0, REQUESTS, PIPELINE):
            p = r.pipeline(transaction=False)
            for i in range(start, start + PIPELINE):
                p.get(keys[i % KEYS])
            if [int(v) for v in p.execute()] != [i % KEYS for i in range(start, start + PIPELINE)]:
                raise AssertionError("wrong values")

    def store_one(r: Any) -> None:
        for i in range(REQUESTS // 2):
            r.set("fresh", i)
            if r.delete("fresh") != 1:
                raise AssertionError("wrong reply")

    def store_piped(r: Any) -> None:
        for start in range(0, REQUESTS, PIPELINE):
            p = r.pipeline(transaction=False)
            for i in range(start, start + PIPELINE // 2):
                p.set(f"fresh{i % PIPELINE}", i).delete(f"fresh{i % PIPELINE}")
            if p.execute()[1::2] != [1] * (PIPELINE // 2):
                raise AssertionError("wrong replies")

    return {"get": get_one, "get pipelined": get_piped, "store": store_one, "store pipelined": store_piped}


def timed(workload: Workload, connection: object) -> float:
    started = time.perf_counter()
    workload(connection)
    return REQUESTS / (time.perf_counter() - started)


def main() -> int:
    try:
        import redis
    except ImportError:
        print("redis-py is missing: run with /usr/bin/python3 (apt-get install python3-redis)", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as scratch:
        quarn_process, quarn_port = start_quarn()
        try:
            redis_process, redis_port = start_redis(scratch)
        except BaseException:
            stop(quarn_process)
            raise
        try:
            client = quarn_data.Client("127.0.0.1", quarn_port)
            other = redis.Redis(host="127.0.0.1", port=redis_port)
            with client.pipeline() as p:
                for i, name in enumerate(names()):
                    p.store_int64(name, i)
            other.mset({name: i for i, name in enumerate(names())})
            sides = [("quarn_data", quarn_workloads(), client), ("redis-py", redis_workloads(), other)]
            rates: Dict[Tuple[str, str], List[float]] = {}
            for _ in range(ROUNDS):
                for workload in sides[0][1]:
                    for side, workloads, connection in sides:
                        rates.setdefault((side, workload), []).append(timed(workloads[workload], connection))
            client.close()
            other.close()
        finally:
            stop(redis_process)
            stop(quarn_process)
    print(f"{ROUNDS} rounds of {REQUESTS} requests, one connection, pipeline depth {PIPELINE}, "
          f"Python {sys.version.split()[0]}; median requests per second")
    print(f"{'workload':<18}{'quarn_data':>14}{'redis-py':>14}{'ratio':>8}")
    for workload in sides[0][1]:
        ours = statistics.median(rates[("quarn_data", workload)])
        theirs = statistics.median(rates[("redis-py", workload)])
        print(f"{workload:<18}{ours:>14,.0f}{theirs:>14,.0f}{ours / theirs:>8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
