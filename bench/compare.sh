#!/usr/bin/env bash
# compare.sh: quarn-data against Redis, memcached and the fixed-reply qecho,
# all measured by the same load client (qbench), on loopback only.
#
# Starts every server itself on free high ports of 127.0.0.1 (quarn-data with
# its console appended to a file, Redis and memcached only where installed,
# never as services), runs the same workloads interleaved for ROUNDS rounds,
# stops each server by its pid, and prints one table of medians and one of
# ratios. Beside the one-request-at-a-time rows, every server answers GETs
# pipelined PIPELINE deep, and quarn-data (on a table of its own) and Redis
# take a pipelined load of LOAD_RECORDS records; CPUS pins everything to a
# few CPUs. Every run is bounded by SECONDS plus a grace period, the whole
# script by MAX_SECONDS; the trap stops the servers however the script ends.
#
#   make && bash bench/compare.sh
#   QBENCH_DIR=/path/to/qbench ROUNDS=5 SECONDS_PER_RUN=10 bash bench/compare.sh
#
# Settings (environment):
#   QBENCH_DIR       qbench.cpp and qecho.cpp (default ../shared/qbench beside the tree)
#   BUILD            build directory holding quarn-data (default build)
#   ROUNDS           rounds of every workload (default 3)
#   SECONDS_PER_RUN  length of one qbench run (default 5)
#   CONNS            connections of the many-connection workloads (default 10)
#   KEYS             keys per connection (default 10: fits the default table of 200)
#   TABLE            quarn-data -s; empty for its default table (default empty)
#   MAX_SECONDS      the script stops starting runs after this long (default 900)
#   RAW              keep the raw qbench lines in this file (default: not kept)
#   PIPELINE         depth of the pipelined GET rows (default 16)
#   LOAD_RECORDS     records of the pipelined load rows, spread over CONNS
#                    connections (default 1000000; 0 leaves those rows out)
#   LOAD_PIPELINE    depth of the pipelined load rows (default 64)
#   CPUS             when set, every server and every qbench run is pinned to
#                    these CPUs with taskset (for example 0,1)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/bench_helpers.sh
source "$root/bench/bench_helpers.sh"
QBENCH_DIR=${QBENCH_DIR:-$root/../shared/qbench}
BUILD=${BUILD:-build}
ROUNDS=${ROUNDS:-3}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
CONNS=${CONNS:-10}
KEYS=${KEYS:-10}
TABLE=${TABLE:-}
MAX_SECONDS=${MAX_SECONDS:-900}
RAW=${RAW:-}
PIPELINE=${PIPELINE:-16}
LOAD_RECORDS=${LOAD_RECORDS:-1000000}
LOAD_PIPELINE=${LOAD_PIPELINE:-64}
CPUS=${CPUS:-}
default_table=200
# A run also preloads and removes its keys; this bounds a hung one.
run_grace=60
# A load run ends when every record is stored; this bounds it.
load_seconds=100
load_keys=$((LOAD_RECORDS / CONNS))
pinned=()
[[ -n $CPUS ]] && pinned=(taskset -c "$CPUS")

server=$root/$BUILD/quarn-data
tools=$root/$BUILD/qbench-tools
work=$(mktemp -d)
pids=()

client_pid=
stop_servers() {
  [[ -n $client_pid ]] && kill "$client_pid" 2>/dev/null
  stop_started "${pids[@]}"
  rm -rf "$work"
}
trap stop_servers EXIT
trap 'exit 130' INT TERM

check_inputs() {
  [[ -f $QBENCH_DIR/qbench.cpp && -f $QBENCH_DIR/qecho.cpp ]] ||
    fail "qbench sources not found in $QBENCH_DIR (qbench.cpp, qecho.cpp); set QBENCH_DIR"
  [[ -x $server ]] || fail "$server not found; build it first (make)"
  [[ -z $CPUS ]] || command -v taskset >/dev/null || fail "CPUS is set but taskset is missing"
}

# Builds qbench and qecho out of their source tree, which may be read-only.
build_tools() {
  mkdir -p "$tools"
  local program
  for program in qbench qecho; do
    if [[ ! -x $tools/$program || $QBENCH_DIR/$program.cpp -nt $tools/$program ]]; then
      g++ -std=c++20 -O2 -Wall -Wextra -pthread -o "$tools/$program" "$QBENCH_DIR/$program.cpp"
    fi
  done
}

# start NAME PORT LOG COMMAND...: starts a server in the background.
start() {
  local name=$1 port=$2 log=$3
  shift 3
  "${pinned[@]}" "$@" >>"$log" 2>&1 &
  pids+=($!)
  wait_listening "$!" "$port" "$name" "its log above" || { cat "$log" >&2; exit 1; }
}

quarn_console=$work/quarn-data.console
start_servers() {
  quarn_port=$(free_port)
  local table_option=()
  [[ -n $TABLE ]] && table_option=(-s "$TABLE")
  start quarn-data "$quarn_port" "$quarn_console" "$server" "${table_option[@]}" -b 127.0.0.1 \
    -p "$quarn_port"
  # The load rows need a table of their own, large enough for every record.
  load_port=
  if ((load_keys > 0)); then
    load_port=$(free_port)
    start quarn-data-load "$load_port" "$quarn_console" "$server" -s $((CONNS * (load_keys + 1))) \
      -b 127.0.0.1 -p "$load_port"
  fi
  echo_port=$(free_port)
  start qecho "$echo_port" "$work/qecho.log" "$tools/qecho" -b 127.0.0.1 -p "$echo_port" \
    -t $((MAX_SECONDS + 300))
  redis_port=
  if command -v redis-server >/dev/null; then
    redis_port=$(free_port)
    start redis-server "$redis_port" "$work/redis.log" redis-server --port "$redis_port" \
      --bind 127.0.0.1 --save '' --appendonly no --daemonize no --dir "$work"
  else
    echo "# redis-server not installed: no Redis figures" >&2
  fi
  memcached_port=
  if command -v memcached >/dev/null; then
    memcached_port=$(free_port)
    local user_option=()
    [[ $(id -u) == 0 ]] && user_option=(-u nobody)
    start memcached "$memcached_port" "$work/memcached.log" memcached "${user_option[@]}" \
      -l 127.0.0.1 -p "$memcached_port" -U 0
  else
    echo "# memcached not installed: no memcached figures" >&2
  fi
}

# The cases of one round, one a line: case name, target, qbench options.
# Targets without a server this machine has are left out.
case_list() {
  local quarn=(--proto quarn --port "$quarn_port" --keys "$KEYS" --table-size "${TABLE:-$default_table}")
  echo "get target=quarn-data ${quarn[*]} --workload get --conns $CONNS"
  [[ -n $redis_port ]] &&
    echo "get target=redis --proto resp --port $redis_port --keys $KEYS --workload get --conns $CONNS"
  [[ -n $memcached_port ]] &&
    echo "get target=memcached --proto memcache --port $memcached_port --keys $KEYS --workload get --conns $CONNS"
  echo "set target=quarn-data ${quarn[*]} --workload set --conns $CONNS"
  [[ -n $redis_port ]] &&
    echo "set target=redis --proto resp --port $redis_port --keys $KEYS --workload set --conns $CONNS"
  echo "get-1conn target=quarn-data ${quarn[*]} --workload get --conns 1"
  echo "get-1conn target=qecho --proto quarn --port $echo_port --keys $KEYS --workload get --conns 1 --int-value 42"
  echo "get target=qecho --proto quarn --port $echo_port --keys $KEYS --workload get --conns $CONNS --int-value 42"
  echo "store-8 target=quarn-data ${quarn[*]} --workload set --type string --value-size 8 --conns $CONNS"
  echo "store-511 target=quarn-data ${quarn[*]} --workload set --type string --value-size 511 --conns $CONNS"
  local piped="--workload get --conns $CONNS --pipeline $PIPELINE"
  echo "get-pipelined target=quarn-data ${quarn[*]} $piped"
  [[ -n $redis_port ]] &&
    echo "get-pipelined target=redis --proto resp --port $redis_port --keys $KEYS $piped"
  [[ -n $memcached_port ]] &&
    echo "get-pipelined target=memcached --proto memcache --port $memcached_port --keys $KEYS $piped"
  echo "get-pipelined target=qecho --proto quarn --port $echo_port --keys $KEYS $piped --int-value 42"
  if [[ -n $load_port ]]; then
    local load="--workload load --keys $load_keys --conns $CONNS --pipeline $LOAD_PIPELINE --seconds $load_seconds"
    echo "load target=quarn-data --proto quarn --port $load_port $load"
    [[ -n $redis_port ]] && echo "load target=redis --proto resp --port $redis_port $load"
  fi
  return 0
}

cpu_line() { head -1 /proc/stat; }

# The share of CPU time stolen by the host and busy in all between two
# /proc/stat cpu lines.
cpu_shares() {
  printf '%s\n%s\n' "$1" "$2" | awk '
    { for (i = 2; i <= 9; i++) v[NR, i] = $i }
    END { for (i = 2; i <= 9; i++) { d[i] = v[2, i] - v[1, i]; t += d[i] }
          if (t == 0) t = 1
          printf "steal_pct=%.1f busy_pct=%.0f", 100 * d[9] / t, 100 * (t - d[5] - d[6] - d[9]) / t }'
}

# run_case NAME TARGET QBENCH-OPTIONS...: one bounded qbench run, one raw line.
run_case() {
  local name=$1 target=$2 before line
  shift 2
  before=$(cpu_line)
  # In the background, so that a signal reaches the traps without waiting for the run.
  # A later --seconds (the load rows') overrides the default.
  timeout $((SECONDS_PER_RUN + load_seconds + run_grace)) "${pinned[@]}" "$tools/qbench" \
    --seconds "$SECONDS_PER_RUN" "$@" >"$work/line" &
  client_pid=$!
  wait "$client_pid" || echo "# $name $target: qbench failed or found errors" >&2
  client_pid=
  line=$(cat "$work/line")
  # The console grows by a line a command; only the last run's is kept.
  : >"$quarn_console"
  echo "case=$name $target ${line:-errors=unknown} $(cpu_shares "$before" "$(cpu_line)")"
}

run_rounds() {
  local started=$SECONDS round name target options
  for round in $(seq "$ROUNDS"); do
    while read -r name target options; do
      if ((SECONDS - started > MAX_SECONDS)); then
        echo "# stopped after $MAX_SECONDS s, in round $round" >&2
        return
      fi
      # shellcheck disable=SC2086  # options are words by design
      run_case "$name" "$target" $options
    done < <(case_list)
  done
}

# Medians per case and target, then the ratios that matter, from raw lines.
summarize() {
  awk -v pinned="$CPUS" '
    function median(list, count,   sorted, n, i, j, swap) {
      n = split(list, sorted, " ")
      for (i = 2; i <= n; i++) for (j = i; j > 1 && sorted[j - 1] + 0 > sorted[j] + 0; j--) {
        swap = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = swap
      }
      return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
    }
    /^case=/ {
      delete f
      for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
      key = f["case"] " " f["target"]
      if (!(key in runs)) order[++keys] = key
      runs[key]++
      ops[key] = ops[key] " " f["ops_per_s"]
      pairs[key] = pairs[key] " " (f["seconds"] > 0 ? f["pairs"] / f["seconds"] : 0)
      p50[key] = p50[key] " " f["p50_us"]
      p99[key] = p99[key] " " f["p99_us"]
      steal[key] = steal[key] " " f["steal_pct"]
      errors[key] += f["errors"] == "unknown" ? 1 : f["errors"]
    }
    function rate(key) { return median(ops[key]) }
    function pair_rate(key) { return median(pairs[key]) }
    function row(label, value_a, value_b, wanted, higher_is_better,   r, met) {
      if (value_b == 0) return
      r = value_a / value_b
      met = higher_is_better ? r >= wanted : r <= wanted
      printf "| %s | %.1f | %.1f | %.2f | %s %.2f | %s |\n", label, value_a, value_b, r,
        higher_is_better ? ">=" : "<=", wanted, met ? "met" : "not met"
    }
    END {
      print "| case | target | runs | ops/s | pairs/s | p50 us | p99 us | errors | steal % |"
      print "|---|---|---|---|---|---|---|---|---|"
      for (k = 1; k <= keys; k++) {
        key = order[k]; split(key, part, " ")
        printf "| %s | %s | %d | %.0f | %.0f | %.1f | %.1f | %d | %.1f |\n", part[1], part[2], runs[key],
          rate(key), pair_rate(key), median(p50[key]), median(p99[key]), errors[key], median(steal[key])
      }
      print ""
      print "| comparison of medians: a, b | a | b | a / b | target | |"
      print "|---|---|---|---|---|---|"
      if (("get quarn-data" in runs) && ("get redis" in runs))
        row("GET ops/s: quarn-data, Redis", rate("get quarn-data"), rate("get redis"), 2.5, 1)
      if (("get quarn-data" in runs) && ("get memcached" in runs))
        row("GET ops/s: quarn-data, memcached", rate("get quarn-data"), rate("get memcached"), 1.2, 1)
      if (("set quarn-data" in runs) && ("set redis" in runs))
        row("quarn-data STORE+REMOVE pairs/s, Redis SET/s", pair_rate("set quarn-data"), rate("set redis"), 2, 1)
      if (("get-1conn quarn-data" in runs) && ("get-1conn qecho" in runs))
        row("1-conn GET ops/s: quarn-data, qecho", rate("get-1conn quarn-data"), rate("get-1conn qecho"), 0.9, 1)
      if (("get quarn-data" in runs) && ("get qecho" in runs))
        row("GET ops/s: quarn-data, qecho", rate("get quarn-data"), rate("get qecho"), 0.9, 1)
      if (("get-pipelined quarn-data" in runs) && ("get-pipelined redis" in runs))
        row("pipelined GET ops/s: quarn-data, Redis", rate("get-pipelined quarn-data"),
          rate("get-pipelined redis"), pinned ? 1.5 : 3, 1)
      if (("get-pipelined quarn-data" in runs) && ("get-pipelined qecho" in runs))
        row("pipelined GET ops/s: quarn-data, qecho", rate("get-pipelined quarn-data"),
          rate("get-pipelined qecho"), 0.4, 1)
      if (("load quarn-data" in runs) && ("load redis" in runs))
        row("pipelined load records/s: quarn-data, Redis", rate("load quarn-data"), rate("load redis"), 1, 1)
      if (("store-8 quarn-data" in runs) && ("store-511 quarn-data" in runs)) {
        row("STORE pair p50 us: 511 characters, 8", median(p50["store-511 quarn-data"]), median(p50["store-8 quarn-data"]), 1.5, 0)
        row("STORE pairs/s: 8 characters, 511", pair_rate("store-8 quarn-data"), pair_rate("store-511 quarn-data"), 1.5, 0)
      }
    }'
}

main() {
  check_inputs
  build_tools
  start_servers
  echo "# $(date -u +%FT%TZ) nproc=$(nproc) cpus=${CPUS:-all} rounds=$ROUNDS seconds=$SECONDS_PER_RUN conns=$CONNS keys=$KEYS table=${TABLE:-$default_table} pipeline=$PIPELINE load=$LOAD_RECORDS/$LOAD_PIPELINE"
  echo "# before: $(uptime)"
  local before raw=$work/raw.txt
  before=$(cpu_line)
  run_rounds >"$raw"
  echo "# after:  $(uptime)"
  echo "# whole run: $(cpu_shares "$before" "$(cpu_line)")"
  [[ -n $RAW ]] && cp "$raw" "$RAW"
  echo
  summarize <"$raw"
}

main
