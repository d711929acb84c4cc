// The requests of the workloads: the names and values a connection uses, the
// typed client calls for each value type, and the step of each workload.
#include <chrono>
#include <cstdio>
#include <string>
#include <type_traits>

#include "load/load.h"

namespace quarn::load {

namespace {

using steady_clock = std::chrono::steady_clock;

// Every step of a mixed run that is not a GET is a pair: one in this many.
constexpr uint64_t mixed_pair_share = 10;

std::string numbered_name(int connection, char role, uint64_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "qb%02d%c%07llu", connection, role,
                static_cast<unsigned long long>(index));
  return name;
}

int64_t int64_value(int connection, uint64_t index, std::size_t) {
  return (connection + 1) * int64_t{1000000000} + static_cast<int64_t>(index);
}

// A quarter is exact in binary and in the server's ten decimals, so the
// value comes back as the same number.
double double_value(int connection, uint64_t index, std::size_t) {
  return (connection + 1) * 1e7 + static_cast<double>(index) + 0.25;
}

// The index's digits, filled up to size with a letter of the connection.
std::string string_value(int connection, uint64_t index, std::size_t size) {
  std::string text = std::to_string(index);
  text.resize(size, static_cast<char>('a' + connection));
  return text;
}

// The client calls and the value of one value type. Stored is what the store
// call takes, Value what the get and remove calls return.
template <typename Value, typename Stored>
struct kind_calls {
  Value (*value)(int connection, uint64_t index, std::size_t value_size);
  ack_reply (client_connection::*store)(std::string_view name, Stored value);
  reply<Value> (client_connection::*get)(std::string_view pattern);
  reply<Value> (client_connection::*remove)(std::string_view pattern);
};

constexpr kind_calls<int64_t, int64_t> int64_calls{int64_value, &client_connection::store_int64,
                                                   &client_connection::get_int64,
                                                   &client_connection::remove_int64};
constexpr kind_calls<std::string, std::string_view> string_calls{
    string_value, &client_connection::store_string, &client_connection::get_string,
    &client_connection::remove_string};
constexpr kind_calls<double, double> double_calls{double_value, &client_connection::store_double,
                                                  &client_connection::get_double,
                                                  &client_connection::remove_double};

template <typename Value>
verdict judge(connection_load& load, const reply<Value>& answer, reply_status expected_status,
              const Value& expected) {
  if (answer.status == reply_status::transport_failure) {
    load.broken = true;
    load.reason = answer.reason;
    return verdict::broken;
  }
  if (answer.status != expected_status) return verdict::wrong;
  if constexpr (std::is_same_v<Value, no_value>) {
    return verdict::right;
  } else {
    return answer.value == expected ? verdict::right : verdict::wrong;
  }
}

template <const auto& calls>
verdict store_as(connection_load& load, std::string_view name, uint64_t index) {
  auto value = calls.value(load.number, index, load.options->value_size);
  return judge(load, (load.connection.*calls.store)(name, value), reply_status::ok, no_value{});
}

template <const auto& calls>
verdict get_as(connection_load& load, std::string_view pattern, uint64_t index) {
  auto value = calls.value(load.number, index, load.options->value_size);
  return judge(load, (load.connection.*calls.get)(pattern), reply_status::value, value);
}

template <const auto& calls>
verdict remove_as(connection_load& load, std::string_view pattern, uint64_t index) {
  auto value = calls.value(load.number, index, load.options->value_size);
  return judge(load, (load.connection.*calls.remove)(pattern), reply_status::value, value);
}

using request_function = verdict (*)(connection_load& load, std::string_view argument,
                                     uint64_t index);

struct kind_requests {
  value_kind type;
  request_function store;
  request_function get;
  request_function remove;
};

constexpr kind_requests requests_table[] = {
    {value_kind::int64, store_as<int64_calls>, get_as<int64_calls>, remove_as<int64_calls>},
    {value_kind::string, store_as<string_calls>, get_as<string_calls>, remove_as<string_calls>},
    {value_kind::double_number, store_as<double_calls>, get_as<double_calls>,
     remove_as<double_calls>},
};

const kind_requests& requests_for(value_kind type) {
  for (const kind_requests& entry : requests_table) {
    if (entry.type == type) return entry;
  }
  return requests_table[0];
}

// Runs one request, records its latency and counts it.
verdict timed(connection_load& load, request_function request, std::string_view argument,
              uint64_t index) {
  auto start = steady_clock::now();
  verdict answer = request(load, argument, index);
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now() - start);
  load.latencies.record(static_cast<uint64_t>(took.count()));
  load.requests.store(load.requests.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (answer != verdict::right) ++load.errors;
  return answer;
}

// splitmix64: cheap, and good enough to spread the picks over the keys.
uint64_t next_random(uint64_t& state) {
  uint64_t mixed = (state += 0x9e3779b97f4a7c15);
  mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9;
  mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111eb;
  return mixed ^ (mixed >> 31);
}

uint64_t pick_key(connection_load& load) {
  return next_random(load.random_state) % load.options->keys;
}

void get_by(connection_load& load, const std::string& pattern, uint64_t index) {
  timed(load, requests_for(load.options->type).get, pattern, index);
}

void exact_get_step(connection_load& load) {
  uint64_t index = pick_key(load);
  get_by(load, key_name(load.number, index), index);
}

void prefix_get_step(connection_load& load) {
  uint64_t index = pick_key(load);
  get_by(load, key_name(load.number, index) + ".*", index);
}

void scan_get_step(connection_load& load) {
  uint64_t index = pick_key(load);
  std::string pattern = ".*";
  pattern += key_name(load.number, index);
  get_by(load, pattern, index);
}

void pair_step(connection_load& load) {
  uint64_t index = pick_key(load);
  const kind_requests& requests = requests_for(load.options->type);
  std::string name = numbered_name(load.number, 's', index);
  if (timed(load, requests.store, name, index) == verdict::right) {
    timed(load, requests.remove, name, index);
  }
}

void mixed_step(connection_load& load) {
  if (next_random(load.random_state) % mixed_pair_share == 0) {
    pair_step(load);
  } else {
    exact_get_step(load);
  }
}

struct workload_step {
  workload_kind workload;
  void (*step)(connection_load& load);
};

constexpr workload_step steps_table[] = {
    {workload_kind::get, exact_get_step}, {workload_kind::store, pair_step},
    {workload_kind::mixed, mixed_step},   {workload_kind::pattern, prefix_get_step},
    {workload_kind::scan, scan_get_step},
};

}  // namespace

std::string key_name(int connection, uint64_t index) {
  return numbered_name(connection, 'k', index);
}

verdict store_key(connection_load& load, uint64_t index) {
  return requests_for(load.options->type).store(load, key_name(load.number, index), index);
}

verdict remove_key(connection_load& load, uint64_t index) {
  return requests_for(load.options->type).remove(load, key_name(load.number, index), index);
}

void run_step(connection_load& load) {
  for (const workload_step& entry : steps_table) {
    if (entry.workload == load.options->workload) return entry.step(load);
  }
}

}  // namespace quarn::load
