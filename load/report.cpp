// The summary of a run in its three forms, all from one table of fields.
#include <cstdio>
#include <string>

#include "load/load.h"

namespace quarn::load {

namespace {

// One field of the summary: its key for CSV and JSON, its label for people,
// and its value as text. A text field is quoted in JSON; a number field with
// an empty value does not apply to the run ("-", an empty CSV cell, null).
struct summary_field {
  const char* key;
  const char* label;
  bool is_text;
  std::string (*value)(const run_summary& summary);
};

std::string decimal(double number, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, number);
  return text;
}

std::string microseconds(uint64_t nanoseconds) {
  return decimal(static_cast<double>(nanoseconds) / 1000.0, 1);
}

template <int per_mille>
std::string latency_at(const run_summary& summary) {
  return microseconds(summary.latencies.percentile(per_mille / 1000.0));
}

std::string requests_per_second(const run_summary& summary) {
  double rate = summary.seconds > 0 ? static_cast<double>(summary.requests) / summary.seconds : 0;
  return decimal(rate, 0);
}

constexpr summary_field summary_fields[] = {
    {"workload", "workload", true,
     [](const run_summary& s) { return std::string(workload_name(s.options.workload)); }},
    {"type", "type", true,
     [](const run_summary& s) { return std::string(type_name(s.options.type)); }},
    {"connections", "connections", false,
     [](const run_summary& s) { return std::to_string(s.options.connections); }},
    {"keys", "keys per connection", false,
     [](const run_summary& s) { return std::to_string(s.options.keys); }},
    {"value_size", "value size", false,
     [](const run_summary& s) {
       return s.options.type == value_kind::string ? std::to_string(s.options.value_size)
                                                   : std::string();
     }},
    {"pipeline", "pipeline depth", false,
     [](const run_summary& s) { return std::to_string(s.options.pipeline); }},
    {"requests", "requests", false,
     [](const run_summary& s) { return std::to_string(s.requests); }},
    {"errors", "errors", false, [](const run_summary& s) { return std::to_string(s.errors); }},
    {"seconds", "seconds", false, [](const run_summary& s) { return decimal(s.seconds, 3); }},
    {"requests_per_s", "requests/s", false, requests_per_second},
    {"p50_us", "p50 latency (us)", false, latency_at<500>},
    {"p90_us", "p90 latency (us)", false, latency_at<900>},
    {"p99_us", "p99 latency (us)", false, latency_at<990>},
    {"p999_us", "p99.9 latency (us)", false, latency_at<999>},
    {"max_us", "max latency (us)", false,
     [](const run_summary& s) { return microseconds(s.latencies.max()); }},
};

constexpr int label_width = 20;

std::string as_text(const run_summary& summary) {
  std::string out;
  for (const summary_field& field : summary_fields) {
    std::string value = field.value(summary);
    char line[128];
    std::snprintf(line, sizeof line, "%-*s %s\n", label_width,
                  (std::string(field.label) + ":").c_str(), value.empty() ? "-" : value.c_str());
    out += line;
  }
  return out;
}

std::string as_csv(const run_summary& summary) {
  std::string header;
  std::string values;
  for (const summary_field& field : summary_fields) {
    if (!header.empty()) {
      header += ',';
      values += ',';
    }
    header += field.key;
    values += field.value(summary);
  }
  return header + '\n' + values + '\n';
}

// The names and type words contain no character that JSON must escape.
std::string as_json(const run_summary& summary) {
  std::string out = "{\"failed\": false";
  for (const summary_field& field : summary_fields) {
    std::string value = field.value(summary);
    out += ", ";
    out += '"';
    out += field.key;
    out += "\": ";
    if (field.is_text) {
      out += '"';
      out += value;
      out += '"';
    } else {
      out += value.empty() ? "null" : value;
    }
  }
  return out + "}\n";
}

// text as a JSON string, quotes included: a reason holds a host name as given
// and a system's text, so quotes, backslashes and control characters are
// escaped.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + '"';
}

std::string failed_json(const run_summary& summary) {
  const std::string reason = summary.failures.empty() ? "" : summary.failures.front();
  return "{\"failed\": true, \"reason\": " + json_string(reason) + "}\n";
}

struct format_entry {
  output_format format;
  std::string (*write)(const run_summary& summary);
};

constexpr format_entry formats_table[] = {
    {output_format::text, as_text},
    {output_format::csv, as_csv},
    {output_format::json, as_json},
};

}  // namespace

std::string format_summary(const run_summary& summary) {
  if (summary.failure != run_failure::none) {
    return summary.options.format == output_format::json ? failed_json(summary) : std::string();
  }
  for (const format_entry& entry : formats_table) {
    if (entry.format == summary.options.format) return entry.write(summary);
  }
  return as_text(summary);
}

int exit_status_of(const run_summary& summary) {
  if (summary.interrupted) return exit_interrupted;
  if (summary.failure == run_failure::unreachable) return exit_unreachable;
  return summary.errors == 0 && summary.failures.empty() ? exit_clean : exit_errors;
}

}  // namespace quarn::load
