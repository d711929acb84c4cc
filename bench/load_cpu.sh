#!/usr/bin/env bash
# load_cpu.sh: the pipelined load and the one-at-a-time STORE+REMOVE pairs of
# two quarn-data builds side by side, with Redis taking the same load, and
# the server CPU time each load costs per record.
#
# Every round starts each quarn-data build afresh on a table of its own (so
# every load meets an empty table) on a free high port of 127.0.0.1 and runs
# the load, then afresh on the default table for the pairs, reading the
# server's utime and stime from /proc/PID/stat around each run and stopping
# it by its pid; Redis, started once, is emptied before each of its loads. The rounds interleave the
# targets, the two builds taking turns at going first, so that both meet the
# same load of the machine. Prints the
# raw lines, then the medians and ratios. Every qbench run is bounded by
# timeout; the trap stops the servers however the script ends.
#
#   QBENCH=/path/to/qbench BASELINE=/path/to/other/build bash bench/load_cpu.sh
#
# Settings (environment):
#   BUILD            build directory of the build measured (default build)
#   BASELINE         build directory of the build compared with (required)
#   QBENCH           the qbench program (required; build it from ../shared/qbench)
#   ROUNDS           rounds (default 5)
#   CONNS            connections (default 10)
#   LOAD_RECORDS     records of one load, spread over CONNS (default 1000000)
#   LOAD_PIPELINE    depth of the load (default 64)
#   PAIR_SECONDS     length of one pairs run (default 5; 0 leaves them out)
#   CPUS             when set, servers and qbench are pinned to these CPUs
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/bench_helpers.sh
source "$root/bench/bench_helpers.sh"
BUILD=${BUILD:-build}
BASELINE=${BASELINE:?set BASELINE to the build directory compared with}
QBENCH=${QBENCH:?set QBENCH to the qbench program (built from ../shared/qbench)}
ROUNDS=${ROUNDS:-5}
CONNS=${CONNS:-10}
LOAD_RECORDS=${LOAD_RECORDS:-1000000}
LOAD_PIPELINE=${LOAD_PIPELINE:-64}
PAIR_SECONDS=${PAIR_SECONDS:-5}
CPUS=${CPUS:-}
load_keys=$((LOAD_RECORDS / CONNS))
table=$((CONNS * (load_keys + 1)))
run_limit=200
pinned=()
[[ -n $CPUS ]] && pinned=(taskset -c "$CPUS")

work=$(mktemp -d)
pids=()
stop_servers() {
  stop_started "${pids[@]}"
  rm -rf "$work"
}
trap stop_servers EXIT
trap 'exit 130' INT TERM

# start PORT LOG COMMAND...: starts a server in the background and waits up
# to 10 s for it to listen; its pid is left in started_pid.
start() {
  local port=$1 log=$2
  shift 2
  "${pinned[@]}" "$@" >>"$log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  wait_listening "$started_pid" "$port" "$1" "$log"
}

stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# The CPU time, in clock ticks, that the process has spent: utime + stime.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

qbench() { timeout "$run_limit" "${pinned[@]}" "$QBENCH" "$@" || echo "errors=unknown"; }

load_options=(--workload load --keys "$load_keys" --conns "$CONNS" --pipeline "$LOAD_PIPELINE"
  --seconds 100)

# measure TARGET PID QBENCH-OPTIONS...: one run, one raw line with the CPU
# microseconds the server spent per record of the run.
measure() {
  local target=$1 pid=$2 before line after
  shift 2
  before=$(cpu_ticks "$pid")
  line=$(qbench "$@")
  after=$(cpu_ticks "$pid")
  echo "target=$target $line server_cpu_s=$(awk -v t=$((after - before)) \
    -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }')"
}

# quarn_round NAME SERVER: the load on a table of its own, then the pairs on
# a server of their own with the default table, so that the console lines
# the load leaves to be written do not fall into the pairs' time.
quarn_round() {
  local name=$1 server=$2 port pid
  port=$(free_port)
  start "$port" "$work/$name.console" "$server" -s "$table" -b 127.0.0.1 -p "$port"
  pid=$started_pid
  measure "load-$name" "$pid" --proto quarn --port "$port" "${load_options[@]}"
  stop "$pid"
  : >"$work/$name.console"
  ((PAIR_SECONDS > 0)) || return 0
  port=$(free_port)
  start "$port" "$work/$name.console" "$server" -b 127.0.0.1 -p "$port"
  pid=$started_pid
  measure "pairs-$name" "$pid" --proto quarn --port "$port" --workload set --keys 10 \
    --conns "$CONNS" --seconds "$PAIR_SECONDS"
  stop "$pid"
  : >"$work/$name.console"
}

main() {
  [[ -x $QBENCH ]] || fail "$QBENCH not found"
  [[ -x $root/$BUILD/quarn-data ]] || fail "$root/$BUILD/quarn-data not found"
  [[ -x $BASELINE/quarn-data ]] || fail "$BASELINE/quarn-data not found"
  local redis_port redis_pid
  redis_port=$(free_port)
  start "$redis_port" "$work/redis.log" redis-server --port "$redis_port" --bind 127.0.0.1 \
    --save '' --appendonly no --daemonize no --dir "$work"
  redis_pid=$started_pid
  echo "# $(date -u +%FT%TZ) nproc=$(nproc) cpus=${CPUS:-all} rounds=$ROUNDS conns=$CONNS load=$LOAD_RECORDS/$LOAD_PIPELINE"
  echo "# before: $(uptime)"
  local raw=$work/raw.txt
  # The two builds take turns at going first: the run after a load meets the
  # writeback of the console lines that load left, and neither build should
  # always be the one that meets it.
  for round in $(seq "$ROUNDS"); do
    if ((round % 2)); then
      quarn_round baseline "$BASELINE/quarn-data"
      quarn_round build "$root/$BUILD/quarn-data"
    else
      quarn_round build "$root/$BUILD/quarn-data"
      quarn_round baseline "$BASELINE/quarn-data"
    fi
    redis-cli -p "$redis_port" flushall >/dev/null
    measure load-redis "$redis_pid" --proto resp --port "$redis_port" "${load_options[@]}"
  done >"$raw"
  cat "$raw"
  echo "# after:  $(uptime)"
  awk -v records="$LOAD_RECORDS" '
    function median(list,   sorted, n, i, j, swap) {
      n = split(list, sorted, " ")
      for (i = 2; i <= n; i++) for (j = i; j > 1 && sorted[j - 1] + 0 > sorted[j] + 0; j--) {
        swap = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = swap
      }
      return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
    }
    {
      delete f
      for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
      t = f["target"]
      if (!(t in seen)) order[++n] = t
      seen[t] = 1
      ops[t] = ops[t] " " f["ops_per_s"]
      pairs[t] = pairs[t] " " (f["seconds"] > 0 ? f["pairs"] / f["seconds"] : 0)
      cpu[t] = cpu[t] " " (f["ops"] > 0 ? 1e6 * f["server_cpu_s"] / f["ops"] : 0)
      errors[t] += f["errors"] == "unknown" ? 1 : f["errors"]
    }
    END {
      print ""
      print "| target | ops/s | pairs/s | server CPU us/op | errors |"
      print "|---|---|---|---|---|"
      for (k = 1; k <= n; k++) {
        t = order[k]
        printf "| %s | %.0f | %.0f | %.2f | %d |\n", t, median(ops[t]), median(pairs[t]), median(cpu[t]), errors[t]
      }
      print ""
      if (("load-build" in seen) && ("load-redis" in seen))
        printf "load build / Redis: %.2f\n", median(ops["load-build"]) / median(ops["load-redis"])
      if (("load-baseline" in seen) && ("load-redis" in seen))
        printf "load baseline / Redis: %.2f\n", median(ops["load-baseline"]) / median(ops["load-redis"])
      if (("pairs-build" in seen) && ("pairs-baseline" in seen))
        printf "pairs build / baseline: %.2f\n", median(pairs["pairs-build"]) / median(pairs["pairs-baseline"])
    }' "$raw"
}

main
