// The lockstep_server fixture: a real server whose console lines are read one
// by one as its clients connect, send and leave.
#include "tests/integration/lockstep_server.h"

namespace quarn {

namespace quarn_test {

::testing::AssertionResult lockstep_server::restarted(
    const std::vector<std::string>& extra_arguments) {
  server_ = start_serving(extra_arguments);
  if (!server_.process) {
    return ::testing::AssertionFailure() << "no server started and printed its opening line";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult lockstep_server::connects_on(int slot,
                                                        std::unique_ptr<client>& connection) {
  connection = client::connect(server_.port);
  if (!connection) {
    return ::testing::AssertionFailure() << "no connection to port " << server_.port;
  }
  const std::string expected = progress_line(slot);
  std::optional<std::string> line = out().read_line();
  // An absent line compares unequal to every string, so it takes this branch too and is reported
  // as "nothing".
  if (line != expected) {
    return ::testing::AssertionFailure()
           << "console showed " << (line ? "\"" + *line + "\"" : "nothing") << " instead of \""
           << expected << "\"";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quarn_test

}  // namespace quarn
