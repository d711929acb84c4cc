# shellcheck shell=bash
# bench_helpers.sh: the shell functions the benchmark scripts share, sourced by
# them: reporting a failure, finding a free loopback port and waiting for a
# server they started to listen on it, and stopping what they started. It
# defines functions only and touches nothing when sourced.

# fail MESSAGE...: prints the message after the sourcing script's name on
# standard error and ends the script.
fail() {
  echo "${0##*/}: $*" >&2
  exit 1
}

# is_listening PORT: whether something accepts connections on 127.0.0.1:PORT.
is_listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port in the high range that nothing listens on at the moment.
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 40000))
    is_listening "$port" || { echo "$port"; return; }
  done
  fail "no free port found"
}

# wait_listening PID PORT NAME WHERE: waits up to 10 s for the server of pid
# to listen on port; fails when it ends first, naming the server and where its
# log is to be read, or when it does not listen in time.
wait_listening() {
  local pid=$1 port=$2 name=$3 where=$4
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || fail "$name ended at start; see $where"
    is_listening "$port" && return
    sleep 0.1
  done
  fail "$name does not listen on port $port"
}

# stop_started PID...: stops each process the script started, by its pid,
# and waits for each to end.
stop_started() {
  local pid
  for pid in "$@"; do kill "$pid" 2>/dev/null || true; done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}
