#include "tests/integration/lockstep_server.h"

namespace quarn_test {

void lockstep_server::restart(const std::vector<std::string>& extra_arguments) {
  server_ = start_serving(extra_arguments);
  ASSERT_TRUE(server_.process);
}

std::unique_ptr<client> lockstep_server::connect_on(int slot) {
  auto connection = client::connect(server_.port);
  EXPECT_TRUE(connection);
  EXPECT_EQ(out().read_line(), progress_line(slot));
  return connection;
}

}  // namespace quarn_test
