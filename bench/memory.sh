#!/usr/bin/env bash
# memory.sh: the resident memory of quarn-data with an empty table and with
# every record used, for this tree's build and, beside it, another build.
#
# For each server it starts its own on a free port of 127.0.0.1 with a table
# of RECORDS records, reads VmRSS from /proc/PID/status once it listens, then
# lets qbench fill the table (CONNS connections each store RECORDS / CONNS
# names such as c003k0000123 with int64 values, read them back for a moment
# and remove them) and reads VmHWM, the peak resident memory, which the full
# table set. It prints one line per server: resident memory empty and full
# (MB of 2^20 bytes), what using a record added, (full - empty) / RECORDS, and
# the whole full process per record, full / RECORDS. Every server is stopped
# by its pid; every qbench run is bounded by its own limits.
#
#   make && bash bench/memory.sh
#   OTHER=/path/to/quarn-data RECORDS=1000000 bash bench/memory.sh
#
# Settings (environment):
#   BUILD       build directory holding quarn-data (default build)
#   OTHER       another quarn-data to measure beside it (default: none)
#   RECORDS     the table's records, all used when full (default 1000000)
#   CONNS       qbench connections, at most 10 (default 10)
#   QBENCH      a qbench binary; without it qbench is built from QBENCH_DIR
#   QBENCH_DIR  qbench.cpp (default ../shared/qbench beside the tree)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/bench_helpers.sh
source "$root/bench/bench_helpers.sh"
BUILD=${BUILD:-build}
OTHER=${OTHER:-}
RECORDS=${RECORDS:-1000000}
CONNS=${CONNS:-10}
QBENCH=${QBENCH:-}
QBENCH_DIR=${QBENCH_DIR:-$root/../shared/qbench}
# The timed reads between the fill and the removal; the fill is not timed.
read_seconds=2
work=$(mktemp -d)
server_pid=

cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

find_qbench() {
  if [[ -n $QBENCH ]]; then
    [[ -x $QBENCH ]] || fail "QBENCH=$QBENCH is not an executable"
    return
  fi
  [[ -f $QBENCH_DIR/qbench.cpp ]] || fail "qbench.cpp not found in $QBENCH_DIR; set QBENCH_DIR or QBENCH"
  QBENCH=$root/$BUILD/qbench-tools/qbench
  mkdir -p "$(dirname "$QBENCH")"
  if [[ ! -x $QBENCH || $QBENCH_DIR/qbench.cpp -nt $QBENCH ]]; then
    g++ -std=c++20 -O2 -Wall -Wextra -pthread -o "$QBENCH" "$QBENCH_DIR/qbench.cpp"
  fi
}

# A field of /proc/PID/status in kB, such as VmRSS or VmHWM.
status_kb() { awk -v field="$2:" '$1 == field { print $2 }' "/proc/$1/status"; }

# measure NAME BINARY: one line of figures for the server BINARY.
measure() {
  local name=$1 binary=$2 port
  [[ -x $binary ]] || fail "$binary not found; build it first (make)"
  port=$(free_port)
  "$binary" -s "$RECORDS" -b 127.0.0.1 -p "$port" -q >"$work/$name.console" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/$name.console" >&2; fail "$name ended at start"; }
    is_listening "$port" && break
    sleep 0.1
  done
  is_listening "$port" || fail "$name does not listen on port $port"
  sleep 0.5
  local empty full
  empty=$(status_kb "$server_pid" VmRSS)
  "$QBENCH" --proto quarn --port "$port" --conns "$CONNS" --keys $((RECORDS / CONNS)) \
    --workload get --seconds "$read_seconds" >"$work/$name.qbench" ||
    { cat "$work/$name.qbench" >&2; fail "qbench failed against $name"; }
  grep -q ' errors=0$' "$work/$name.qbench" ||
    { cat "$work/$name.qbench" >&2; fail "qbench saw errors against $name: the table was not filled"; }
  full=$(status_kb "$server_pid" VmHWM)
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  awk -v name="$name" -v empty="$empty" -v full="$full" -v records=$((RECORDS / CONNS * CONNS)) \
    'BEGIN { printf "%-12s %10.1f %10.1f %12.1f %12.1f\n", name, empty / 1024, full / 1024,
             (full - empty) * 1024 / records, full * 1024 / records }'
}

find_qbench
printf "%-12s %10s %10s %12s %12s   (-s %s, %s records used when full)\n" server "empty MB" \
  "full MB" "added B/rec" "full B/rec" "$RECORDS" $((RECORDS / CONNS * CONNS))
measure this "$root/$BUILD/quarn-data"
[[ -z $OTHER ]] || measure other "$OTHER"
