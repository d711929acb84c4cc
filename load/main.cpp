// quarn-benchmark: reads the options, refuses a host that is not loopback
// unless allowed, runs the load and prints its summary.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "load/load.h"

namespace quarn {

namespace {

// Returns the usage exit status so that main can hand it straight on; the message goes to stderr,
// which leaves stdout empty.
int refuse(const std::string& message) {
  std::fprintf(stderr, "quarn-benchmark: %s\n", message.c_str());
  return load::exit_usage;
}

}  // namespace

}  // namespace quarn

int main(int argc, char** argv) {
  using namespace quarn;
  using namespace quarn::load;
  parse_result parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.status == parse_status::help) {
    std::fputs(usage_text().c_str(), stdout);
    return exit_clean;
  }
  if (parsed.status == parse_status::version) {
    std::fputs(version_line().c_str(), stdout);
    return exit_clean;
  }
  if (parsed.status == parse_status::usage_error) {
    return refuse(parsed.message + " (--help lists the options)");
  }
  if (!parsed.options.allow_remote) {
    if (std::string refusal = loopback_refusal(parsed.options.host); !refusal.empty()) {
      return refuse(refusal);
    }
  }
  // The progress line is kept only when stderr is a terminal: it is redrawn in place with carriage
  // returns, which would clutter a log.
  run_summary summary = run_benchmark(parsed.options, isatty(STDERR_FILENO) == 1);
  for (const std::string& failure : summary.failures) {
    std::fprintf(stderr, "quarn-benchmark: %s\n", failure.c_str());
  }
  // A run marked as failed formats to an empty string unless JSON was chosen, so for text and CSV
  // the failures printed above are its only explanation.
  std::fputs(format_summary(summary).c_str(), stdout);
  return exit_status_of(summary);
}
