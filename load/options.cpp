// The command line of quarn-benchmark: one table of options, each with the
// step that reads its value, and the checks of their combinations.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "load/load.h"

namespace quarn::load {

namespace {

// Pairs a word of the command line with its enum value. The tables serve both directions:
// find_kind turns a word into its kind while parsing, and name_of turns the kind back into the
// word for the summary.
template <typename Kind>
struct named {
  std::string_view name;
  Kind kind;
};

constexpr named<workload_kind> workload_names[] = {
    {"get", workload_kind::get},     {"store", workload_kind::store},
    {"mixed", workload_kind::mixed}, {"pattern", workload_kind::pattern},
    {"scan", workload_kind::scan},
};

constexpr named<value_kind> type_names[] = {
    {"int64", value_kind::int64},
    {"string", value_kind::string},
    {"double", value_kind::double_number},
};

// The match is exact, so "GET" does not find "get". Without a match out keeps what it held.
template <typename Kind, std::size_t count>
bool find_kind(const named<Kind> (&table)[count], std::string_view text, Kind& out) {
  for (const named<Kind>& entry : table) {
    if (entry.name == text) {
      out = entry.kind;
      return true;
    }
  }
  return false;
}

// A kind without a row gives "?", so a new enum value needs its row here both to be accepted and
// to be printed.
template <typename Kind, std::size_t count>
std::string_view name_of(const named<Kind> (&table)[count], Kind kind) {
  for (const named<Kind>& entry : table) {
    if (entry.kind == kind) return entry.name;
  }
  return "?";
}

// Reads all of text as a number within [lowest, highest].
template <typename Number>
bool read_number(std::string_view text, Number lowest, Number highest, Number& out) {
  Number value{};
  // from_chars skips no white space and stops at the first character that does not fit. For "10k"
  // it reads 10 and leaves stop at the k, so comparing stop with the end refuses the word.
  auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || stop != text.data() + text.size() || text.empty()) return false;
  // Stated as a negated range so that NaN, which from_chars can read into a double and which fails
  // both comparisons, is refused too.
  if (!(value >= lowest && value <= highest)) return false;
  out = value;
  return true;
}

// The options that need a look at the others once all are read.
struct given {
  bool requests = false;
  bool seconds = false;
  bool value_size = false;
  // Counted, because --csv and --json write the same field and the later one would otherwise win
  // silently.
  int formats = 0;
};

using apply_function = bool (*)(std::string_view value, run_options& options, given& seen);

struct option_entry {
  std::string_view short_name;  // empty when there is none
  std::string_view long_name;
  std::string_view value_name;  // empty for a flag
  apply_function apply;         // false when the value is not acceptable
};

bool apply_host(std::string_view value, run_options& options, given&) {
  options.host = value;
  return !value.empty();
}

bool apply_port(std::string_view value, run_options& options, given&) {
  // The type is spelled out because the bounds are int literals and the port is not, so deduction
  // would conflict. "65536" already overflows uint16_t in from_chars; "0" fails the lower bound.
  return read_number<uint16_t>(value, 1, 65535, options.port);
}

bool apply_connections(std::string_view value, run_options& options, given&) {
  return read_number(value, 1, most_connections, options.connections);
}

bool apply_requests(std::string_view value, run_options& options, given& seen) {
  // Noted separately because the request count has a default, so its value cannot tell whether -n
  // was given.
  seen.requests = true;
  return read_number<uint64_t>(value, 1, uint64_t{1} << 40, options.requests);
}

bool apply_seconds(std::string_view value, run_options& options, given& seen) {
  seen.seconds = true;
  // The lower bound keeps the duration above zero, which is how run_timed_phase recognizes a timed
  // run.
  return read_number(value, 0.001, longest_run_seconds, options.seconds) &&
         std::isfinite(options.seconds);
}

bool apply_workload(std::string_view value, run_options& options, given&) {
  return find_kind(workload_names, value, options.workload);
}

bool apply_keys(std::string_view value, run_options& options, given&) {
  // At least one key is required: pick_key takes a random number modulo this count.
  return read_number<uint64_t>(value, 1, most_keys, options.keys);
}

bool apply_type(std::string_view value, run_options& options, given&) {
  return find_kind(type_names, value, options.type);
}

bool apply_value_size(std::string_view value, run_options& options, given& seen) {
  seen.value_size = true;
  return read_number<std::size_t>(value, 0, longest_argument_line, options.value_size);
}

// The format is a template argument because the table holds plain function pointers, which cannot
// carry it along.
template <output_format format>
bool apply_format(std::string_view, run_options& options, given& seen) {
  ++seen.formats;
  options.format = format;
  return true;
}

bool apply_pipeline(std::string_view value, run_options& options, given&) {
  return read_number(value, 1, most_pipelined, options.pipeline);
}

bool apply_allow_remote(std::string_view, run_options& options, given&) {
  options.allow_remote = true;
  return true;
}

constexpr option_entry option_table[] = {
    {"-h", "--host", "HOST", apply_host},
    {"-p", "--port", "PORT", apply_port},
    {"-c", "--connections", "CONNECTIONS", apply_connections},
    {"-n", "--requests", "REQUESTS", apply_requests},
    {"-d", "--duration", "SECONDS", apply_seconds},
    {"-w", "--workload", "WORKLOAD", apply_workload},
    {"", "--keys", "K", apply_keys},
    {"", "--type", "TYPE", apply_type},
    {"", "--value-size", "B", apply_value_size},
    {"", "--pipeline", "N", apply_pipeline},
    {"", "--csv", "", apply_format<output_format::csv>},
    {"", "--json", "", apply_format<output_format::json>},
    {"", "--allow-remote", "", apply_allow_remote},
};

const option_entry* find_option(std::string_view word) {
  for (const option_entry& entry : option_table) {
    // The check for an empty short name matters: without it an empty argument would match the
    // first entry that has none, --keys.
    if (word == entry.long_name || (!entry.short_name.empty() && word == entry.short_name)) {
      return &entry;
    }
  }
  return nullptr;
}

parse_result usage_error(std::string message) {
  parse_result result;
  result.status = parse_status::usage_error;
  result.message = std::move(message);
  return result;
}

// The combinations that no single option can check; empty when they fit.
std::string combination_error(const run_options& options, const given& seen) {
  if (seen.requests && seen.seconds) return "-n and -d exclude each other";
  if (seen.formats > 1) return "--csv and --json exclude each other";
  // Checked here and not in apply_value_size because --type may come later: in "--value-size 16
  // --type string" the type is not yet set when the size is read.
  if (seen.value_size && options.type != value_kind::string) {
    return "--value-size applies to --type string only";
  }
  return {};
}

bool is_loopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return (ip >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&ip)) return true;
    return IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

std::string_view workload_name(workload_kind workload) {
  return name_of(workload_names, workload);
}

std::string_view type_name(value_kind type) {
  return name_of(type_names, type);
}

// Walks the words left to right and stops at the first problem. Each option writes straight into
// result.options, so a repeated -p leaves the last port in force, while seen collects what the
// check after the loop needs.
parse_result parse_options(const std::vector<std::string>& arguments) {
  parse_result result;
  result.status = parse_status::run;
  given seen;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string& word = arguments[at];
    // Answered at once: later words are not looked at, but an error in an earlier word has already
    // been returned.
    if (word == "--help" || word == "--version") {
      result.status = word == "--help" ? parse_status::help : parse_status::version;
      return result;
    }
    const option_entry* entry = find_option(word);
    if (!entry) return usage_error("unknown option '" + word + "'");
    std::string_view value;
    if (!entry->value_name.empty()) {
      if (at + 1 == arguments.size()) return usage_error(word + " needs a value");
      // The next word is taken whatever it looks like, so "--host --help" names a host called
      // "--help".
      value = arguments[++at];
    }
    if (!entry->apply(value, result.options, seen)) {
      return usage_error("invalid value '" + std::string(value) + "' for " + word);
    }
  }
  if (std::string problem = combination_error(result.options, seen); !problem.empty()) {
    return usage_error(problem);
  }
  // Zero means no count: share_of then gives each connection UINT64_MAX requests and the deadline
  // ends the run. The default count would otherwise cut it short.
  if (seen.seconds) result.options.requests = 0;
  return result;
}

// Written by hand, not built from option_table, so a changed option, limit or default must be
// changed here as well.
std::string usage_text() {
  return "Usage: quarn-benchmark [options]\n"
         "\n"
         "  -h, --host HOST            server host (default 127.0.0.1; loopback only)\n"
         "  -p, --port PORT            server port (default 2020)\n"
         "  -c, --connections N        connections, 1 to 10 (default 10)\n"
         "  -n, --requests N           requests in all (default 100000)\n"
         "  -d, --duration SECONDS     run for this long instead, at most 600\n"
         "  -w, --workload WORKLOAD    get, store, mixed, pattern or scan (default get)\n"
         "      --keys K               keys preloaded per connection (default 10)\n"
         "      --type TYPE            int64, string or double (default int64)\n"
         "      --value-size B         characters of a string value, 0 to 511 (default 8)\n"
         "      --pipeline N           send N requests in one write, then read their\n"
         "                             N replies; 1 to 256 (default 1: one at a time)\n"
         "      --csv | --json         the summary for scripts\n"
         "      --allow-remote         allow a host that is not a loopback address\n"
         "      --help                 print this text\n"
         "      --version              print the version\n"
         "\n"
         "Exit status: 0 when every reply was right, 1 on errors or a failed run,\n"
         "2 for a usage error or a refused host, 3 when the server could not be\n"
         "connected to.\n";
}

std::string version_line() {
  return "quarn-benchmark " QUARN_VERSION "\n";
}

// Empty when every address the host resolves to is loopback, otherwise the reason to refuse. One
// outside address is enough, since a name can resolve to several.
std::string loopback_refusal(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int status = getaddrinfo(host.c_str(), nullptr, &hints, &found); status != 0) {
    return "cannot resolve " + host + ": " + gai_strerror(status);
  }
  std::string refusal;
  for (const addrinfo* address = found; address; address = address->ai_next) {
    if (!is_loopback(address->ai_addr)) {
      refusal = host + " is not a loopback address; --allow-remote loads a remote server";
      break;
    }
  }
  freeaddrinfo(found);
  return refusal;
}

}  // namespace quarn::load
