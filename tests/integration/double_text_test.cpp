// STORE DOUBLE takes a value text exactly when scanf's "%lf" converts it.
#include <gtest/gtest.h>
#include <stdio.h>

#include "tests/support/harness.h"

namespace quarn {

namespace quarn_test {
namespace {

// What GET DOUBLE sends back for a number.
std::string formatted(double number) {
  // The longest finite number fits: about 1.8e308 has 309 digits, and a sign, the point, ten
  // decimals, the newline and the ending null bring it to 323 bytes.
  char text[400];
  snprintf(text, sizeof text, "%10.10f\n", number);
  return text;
}

TEST(double_text, is_stored_exactly_when_scanf_converts_it) {
  const char* const texts[] = {
      "2.5",      "  -2.5e1",  "\t.5",   "1e3x",    "12abc", "-0",       "+0",
      "1e400",    "-1e400",    "1e-400", "nan",     "-nan",  "NaN(123)", "nan(",
      "nan(12",   "nan()",     "nanx",   "inf",     "-INF",  "infin",    "infinit",
      "infinity", "infinityx", "0x1p3",  "0x1.8p1", "-0X10", "0x.8",     "0x",
      "-0x",      "0xp3",      "0x.p1",  "0x1p",    "1e",    "1e+",      ".",
      "-.",       "+",         "",       "abc",     "- 1",   "0x1g",
  };
  started_server server = start_serving();
  ASSERT_TRUE(server.process);
  // Reads the console in a thread of its own so that its pipe cannot fill up. Declared after
  // server, it is destroyed first, while the stream it reads still exists.
  line_collector console(server.process->out());
  auto connection = client::connect(server.port);
  ASSERT_TRUE(connection);
  for (const char* text : texts) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    double expected = 0.0;
    // Text after the number does not matter: "12abc" converts to 12 and is stored, while "abc"
    // converts nothing and must get ERROR.
    const bool converts = sscanf(text, "%lf", &expected) == 1;
    ASSERT_TRUE(connection->send(lines({"STORE DOUBLE", "d", text})));
    const std::string reply = converts ? "OK\n" : "ERROR\n";
    ASSERT_EQ(connection->receive_like(reply), reply);
    if (!converts) continue;
    ASSERT_TRUE(connection->send(lines({"REMOVE DOUBLE", "d"})));
    // The number is compared, not the text sent: "1e3x" must come back as 1000.0000000000.
    EXPECT_EQ(connection->receive_like(formatted(expected)), formatted(expected));
  }
}

}  // namespace
}  // namespace quarn_test

}  // namespace quarn
