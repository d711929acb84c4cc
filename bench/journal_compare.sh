#!/usr/bin/env bash
# journal_compare.sh: what the journal costs. STORE+REMOVE pairs with qbench
# against quarn-data without a journal, with -j and --fsync everysec, and with
# --fsync always, beside Redis with appendonly yes and appendfsync always
# doing SETs (each SET, like each STORE and each REMOVE, one write that must
# reach its file); and a pipelined load of LOAD_KEYS new records per
# connection (1,000,000 in all by default) without a journal and with
# everysec; all interleaved for ROUNDS rounds, each journal on the same disk
# (DATA_DIR), and the median rate of each printed at the end. Then the time
# from the start of a server to its opening line on a journal of 1,000,000
# records, which build/bench/journal_bench writes. Servers listen on 127.0.0.1 only, are started here (never as
# services) and stopped by their pids; every run is bounded by its seconds.
#
#   make && bash bench/journal_compare.sh
#
# Settings (environment):
#   QBENCH_DIR       qbench.cpp (default ../shared/qbench beside the tree)
#   QBENCH           the qbench binary, built from it when missing (default
#                    BUILD/qbench-tools/qbench)
#   BUILD            build directory (default build)
#   ROUNDS           rounds (default 3)
#   SECONDS_PER_RUN  length of one qbench run (default 5)
#   CONNS            connections (default 10)
#   KEYS             keys per connection (default 100)
#   LOAD_KEYS        records per connection of the pipelined load (default 100000)
#   PIPELINE         requests per write of the pipelined load (default 64)
#   DATA_DIR         where the journals and Redis's file go (default BUILD/journal-bench)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/bench_helpers.sh
source "$root/bench/bench_helpers.sh"
QBENCH_DIR=${QBENCH_DIR:-$root/../shared/qbench}
BUILD=${BUILD:-build}
ROUNDS=${ROUNDS:-3}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
CONNS=${CONNS:-10}
KEYS=${KEYS:-100}
LOAD_KEYS=${LOAD_KEYS:-100000}
PIPELINE=${PIPELINE:-64}
DATA_DIR=${DATA_DIR:-$root/$BUILD/journal-bench}
table=$((CONNS * (KEYS + 1) + 100))
load_table=$((CONNS * (LOAD_KEYS + 1) + 100))
results=$DATA_DIR/results.txt

server=$root/$BUILD/quarn-data
qbench=${QBENCH:-$root/$BUILD/qbench-tools/qbench}
replay_bench=$root/$BUILD/bench/journal_bench
pid=

stop_server() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  fi
}
trap stop_server EXIT
trap 'exit 130' INT TERM

# start PORT COMMAND...: starts one server in the background and waits up to
# 10 s for it to listen.
start() {
  local port=$1
  shift
  "$@" >>"$DATA_DIR/servers.log" 2>&1 &
  pid=$!
  wait_listening "$pid" "$port" "$1" "$DATA_DIR/servers.log"
  # The probe's connection takes a slot for a moment: let it go first.
  sleep 0.2
}

# run TARGET COMMAND...: starts the target's server afresh, runs qbench's
# pairs on it and prints the target with qbench's line.
run() {
  local target=$1 port
  shift
  port=$(free_port)
  rm -rf "$DATA_DIR"/*.journal "$DATA_DIR"/appendonlydir
  case $target in
    quarn-*) start "$port" "$@" -s "$table" -b 127.0.0.1 -q -p "$port"
      local proto=(--proto quarn --table-size "$table") ;;
    redis-*) start "$port" "$@" --port "$port"
      local proto=(--proto resp) ;;
  esac
  echo "$target $(timeout $((SECONDS_PER_RUN + 120)) "$qbench" "${proto[@]}" --port "$port" \
    --workload set --conns "$CONNS" --keys "$KEYS" --seconds "$SECONDS_PER_RUN")" | tee -a "$results"
  stop_server
}

# run_load TARGET COMMAND...: the same for the pipelined load.
run_load() {
  local target=$1 port
  shift
  port=$(free_port)
  rm -rf "$DATA_DIR"/*.journal
  start "$port" "$@" -s "$load_table" -b 127.0.0.1 -q -p "$port"
  echo "$target $(timeout 240 "$qbench" --proto quarn --table-size "$load_table" --port "$port" \
    --workload load --conns "$CONNS" --keys "$LOAD_KEYS" --pipeline "$PIPELINE" \
    --seconds 120)" | tee -a "$results"
  stop_server
}

[[ -f $QBENCH_DIR/qbench.cpp ]] || fail "qbench.cpp not found in $QBENCH_DIR; set QBENCH_DIR"
[[ -x $server ]] || fail "$server not found; build it first (make)"
command -v redis-server >/dev/null || fail "redis-server is not installed"
mkdir -p "$DATA_DIR" "$(dirname "$qbench")"
[[ -x $qbench ]] || g++ -std=c++20 -O2 -pthread -o "$qbench" "$QBENCH_DIR/qbench.cpp"

echo "# $(uptime)"
echo "# journals and Redis's file in $DATA_DIR ($(df --output=source,fstype "$DATA_DIR" | tail -1))"
: >"$results"
for round in $(seq "$ROUNDS"); do
  echo "# round $round"
  run quarn-no-journal "$server"
  run quarn-everysec "$server" -j "$DATA_DIR/pairs.journal" --fsync everysec
  run quarn-always "$server" -j "$DATA_DIR/pairs.journal" --fsync always
  run redis-always redis-server --bind 127.0.0.1 --save '' --appendonly yes \
    --appendfsync always --dir "$DATA_DIR" --daemonize no
  run_load load-no-journal "$server"
  run_load load-everysec "$server" -j "$DATA_DIR/load.journal" --fsync everysec
done
echo "# median ops_per_s of each over $ROUNDS rounds"
for target in $(awk '{print $1}' "$results" | sort -u); do
  median=$(grep "^$target " "$results" | grep -o 'ops_per_s=[0-9]*' | cut -d= -f2 | sort -n |
    awk '{rate[NR] = $1} END {print (NR % 2) ? rate[(NR + 1) / 2] : (rate[NR / 2] + rate[NR / 2 + 1]) / 2}')
  echo "$target $median"
done

if [[ -x $replay_bench ]]; then
  echo "# replay of 1,000,000 records in process"
  QUARN_REPLAY_FILE=$DATA_DIR/million.journal "$replay_bench" 2>/dev/null | grep replay_million
  for round in $(seq "$ROUNDS"); do
    port=$(free_port)
    began=$(date +%s.%N)
    start "$port" "$server" -s 1000000 -b 127.0.0.1 -q -p "$port" -j "$DATA_DIR/million.journal"
    ended=$(date +%s.%N)
    echo "server start to listening on 1,000,000 records: $(echo "$ended - $began" | bc) s"
    stop_server
  done
  rm -f "$DATA_DIR/million.journal"
fi
echo "# $(uptime)"
