// The requests of the workloads: the names and values a connection uses, the
// typed client calls for each value type, and the step of each workload.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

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
// call takes, Value what the get and remove calls return; the batch calls
// queue the same requests, and read_value reads the reply of a batched get or
// remove.
template <typename Value, typename Stored>
struct kind_calls {
  Value (*value)(int connection, uint64_t index, std::size_t value_size);
  ack_reply (client_connection::*store)(std::string_view name, Stored value);
  reply<Value> (client_connection::*get)(std::string_view pattern);
  reply<Value> (client_connection::*remove)(std::string_view pattern);
  ack_reply (request_batch::*queue_store)(std::string_view name, Stored value);
  ack_reply (request_batch::*queue_get)(std::string_view pattern);
  ack_reply (request_batch::*queue_remove)(std::string_view pattern);
  reply<Value> (client_connection::*read_value)();
};

constexpr kind_calls<int64_t, int64_t> int64_calls{int64_value,
                                                   &client_connection::store_int64,
                                                   &client_connection::get_int64,
                                                   &client_connection::remove_int64,
                                                   &request_batch::store_int64,
                                                   &request_batch::get_int64,
                                                   &request_batch::remove_int64,
                                                   &client_connection::read_int64_reply};
constexpr kind_calls<std::string, std::string_view> string_calls{
    string_value,
    &client_connection::store_string,
    &client_connection::get_string,
    &client_connection::remove_string,
    &request_batch::store_string,
    &request_batch::get_string,
    &request_batch::remove_string,
    &client_connection::read_text_reply};
constexpr kind_calls<double, double> double_calls{double_value,
                                                  &client_connection::store_double,
                                                  &client_connection::get_double,
                                                  &client_connection::remove_double,
                                                  &request_batch::store_double,
                                                  &request_batch::get_double,
                                                  &request_batch::remove_double,
                                                  &client_connection::read_double_reply};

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

template <const auto& calls>
ack_reply queue_store(request_batch& batch, const connection_load& load, std::string_view name,
                      uint64_t index) {
  return (batch.*calls.queue_store)(name,
                                    calls.value(load.number, index, load.options->value_size));
}

template <const auto& calls>
ack_reply queue_get(request_batch& batch, const connection_load&, std::string_view pattern,
                    uint64_t) {
  return (batch.*calls.queue_get)(pattern);
}

template <const auto& calls>
ack_reply queue_remove(request_batch& batch, const connection_load&, std::string_view pattern,
                       uint64_t) {
  return (batch.*calls.queue_remove)(pattern);
}

verdict settle_store(connection_load& load, uint64_t) {
  return judge(load, load.connection.read_ack_reply(), reply_status::ok, no_value{});
}

// A batched get and a batched remove expect the same reply.
template <const auto& calls>
verdict settle_fetch(connection_load& load, uint64_t index) {
  auto value = calls.value(load.number, index, load.options->value_size);
  return judge(load, (load.connection.*calls.read_value)(), reply_status::value, value);
}

using request_function = verdict (*)(connection_load& load, std::string_view argument,
                                     uint64_t index);
using queue_function = ack_reply (*)(request_batch& batch, const connection_load& load,
                                     std::string_view argument, uint64_t index);
using settle_function = verdict (*)(connection_load& load, uint64_t index);

// What a step asks of one request, and the calls that do it for a value type:
// at once, or queued in a batch and settled once the batch is sent.
enum class request_role { store, get, remove };

struct role_calls {
  request_function run;
  queue_function queue;
  settle_function settle;
};

struct kind_requests {
  value_kind type;
  role_calls store;
  role_calls get;
  role_calls remove;
};

template <const auto& calls>
constexpr kind_requests requests_of(value_kind type) {
  return {type,
          {store_as<calls>, queue_store<calls>, settle_store},
          {get_as<calls>, queue_get<calls>, settle_fetch<calls>},
          {remove_as<calls>, queue_remove<calls>, settle_fetch<calls>}};
}

constexpr kind_requests requests_table[] = {
    requests_of<int64_calls>(value_kind::int64),
    requests_of<string_calls>(value_kind::string),
    requests_of<double_calls>(value_kind::double_number),
};

const kind_requests& requests_for(value_kind type) {
  for (const kind_requests& entry : requests_table) {
    if (entry.type == type) return entry;
  }
  return requests_table[0];
}

const role_calls& calls_for(const connection_load& load, request_role role) {
  const kind_requests& requests = requests_for(load.options->type);
  switch (role) {
    case request_role::store:
      return requests.store;
    case request_role::get:
      return requests.get;
    case request_role::remove:
      break;
  }
  return requests.remove;
}

void record_latency(connection_load& load, steady_clock::time_point start) {
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now() - start);
  load.latencies.record(static_cast<uint64_t>(took.count()));
}

// Counts one request and, unless its reply was right, one error.
void count(connection_load& load, verdict answer) {
  load.requests.store(load.requests.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (answer != verdict::right) ++load.errors;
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

// One request of a step: what it does, its name or pattern, and the key
// whose value it stores or expects back.
struct planned_request {
  request_role role;
  std::string argument;
  uint64_t index;
};

using planned_requests = std::vector<planned_request>;

void plan_exact_get(connection_load& load, planned_requests& plan) {
  uint64_t index = pick_key(load);
  plan.push_back({request_role::get, key_name(load.number, index), index});
}

void plan_prefix_get(connection_load& load, planned_requests& plan) {
  uint64_t index = pick_key(load);
  plan.push_back({request_role::get, key_name(load.number, index) + ".*", index});
}

void plan_scan_get(connection_load& load, planned_requests& plan) {
  uint64_t index = pick_key(load);
  plan.push_back({request_role::get, ".*" + key_name(load.number, index), index});
}

void plan_pair(connection_load& load, planned_requests& plan) {
  uint64_t index = pick_key(load);
  std::string name = numbered_name(load.number, 's', index);
  plan.push_back({request_role::store, name, index});
  plan.push_back({request_role::remove, std::move(name), index});
}

void plan_mixed(connection_load& load, planned_requests& plan) {
  if (next_random(load.random_state) % mixed_pair_share == 0) {
    plan_pair(load, plan);
  } else {
    plan_exact_get(load, plan);
  }
}

struct workload_step {
  workload_kind workload;
  void (*plan)(connection_load& load, planned_requests& plan);
};

constexpr workload_step steps_table[] = {
    {workload_kind::get, plan_exact_get}, {workload_kind::store, plan_pair},
    {workload_kind::mixed, plan_mixed},   {workload_kind::pattern, plan_prefix_get},
    {workload_kind::scan, plan_scan_get},
};

void plan_step(connection_load& load, planned_requests& plan) {
  for (const workload_step& entry : steps_table) {
    if (entry.workload == load.options->workload) return entry.plan(load, plan);
  }
}

// One step, one request at a time, each timed on its own. A STORE that was
// not right ends the step, so that its REMOVE is not sent.
void run_one_at_a_time(connection_load& load) {
  planned_requests plan;
  plan_step(load, plan);
  for (const planned_request& request : plan) {
    auto start = steady_clock::now();
    verdict answer = calls_for(load, request.role).run(load, request.argument, request.index);
    record_latency(load, start);
    count(load, answer);
    if (answer != verdict::right && request.role == request_role::store) return;
  }
}

// Steps until the batch holds wanted requests; a pair is never split.
planned_requests plan_batch(connection_load& load, uint64_t wanted) {
  planned_requests plan;
  while (plan.size() < wanted) plan_step(load, plan);
  return plan;
}

// Steps in one write, then their replies in order. A request that cannot be
// queued (no name here can be refused) or a batch that cannot be sent counts
// as one wrong request; a broken reply ends the batch and the connection.
void run_batch(connection_load& load, uint64_t wanted) {
  planned_requests plan = plan_batch(load, wanted);
  request_batch batch;
  std::vector<const planned_request*> queued;
  for (const planned_request& request : plan) {
    if (calls_for(load, request.role).queue(batch, load, request.argument, request.index).status ==
        reply_status::ok) {
      queued.push_back(&request);
    } else {
      count(load, verdict::wrong);
    }
  }
  auto start = steady_clock::now();
  if (ack_reply sent = load.connection.send_batch(batch); sent.status != reply_status::ok) {
    load.broken = true;
    load.reason = sent.reason;
    count(load, verdict::broken);
    return;
  }
  for (const planned_request* request : queued) {
    verdict answer = calls_for(load, request->role).settle(load, request->index);
    count(load, answer);
    if (answer == verdict::broken) break;
  }
  record_latency(load, start);
}

}  // namespace

std::string key_name(int connection, uint64_t index) {
  return numbered_name(connection, 'k', index);
}

verdict store_key(connection_load& load, uint64_t index) {
  return calls_for(load, request_role::store).run(load, key_name(load.number, index), index);
}

verdict remove_key(connection_load& load, uint64_t index) {
  return calls_for(load, request_role::remove).run(load, key_name(load.number, index), index);
}

void run_step(connection_load& load, uint64_t most_requests) {
  if (load.options->pipeline <= 1) return run_one_at_a_time(load);
  run_batch(load, std::min<uint64_t>(static_cast<uint64_t>(load.options->pipeline), most_requests));
}

}  // namespace quarn::load
