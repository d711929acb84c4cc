// The client library against the real server, and against a scripted
// one-connection server for the transport failures a real server does not
// produce on demand.
#include "client/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "gtest/gtest.h"
#include "tests/support/harness.h"

namespace quarn {

namespace {

connect_options loopback(uint16_t port, const char* host = "127.0.0.1") {
  connect_options options;
  options.host = host;
  options.port = port;
  return options;
}

// Google Test builds a new fixture object for each test, so a test starts with its own server, an
// empty table and a connection already open.
class client_against_server : public ::testing::Test {
 protected:
  // The capacity handed to the server with -s. The full-table test counts its stores from this
  // same constant, so the two stay in agreement.
  static constexpr int table_size = 20;

  void SetUp() override {
    server_ = quarn_test::start_server({"-s", std::to_string(table_size)});
    // A fatal failure in SetUp makes Google Test skip the test body, so the tests can rely on a
    // running server and an open connection.
    ASSERT_NE(server_.process, nullptr);
    ASSERT_EQ(connection_.connect(loopback(server_.port)).status, reply_status::ok);
  }

  // Members are destroyed in reverse order of declaration, so connection_ goes before the server
  // it talks to.
  quarn_test::started_server server_;
  client_connection connection_;
};

TEST_F(client_against_server, every_kind_is_stored_fetched_described_and_removed) {
  EXPECT_EQ(connection_.store_string("greeting", "hello world").status, reply_status::ok);
  EXPECT_EQ(connection_.store_byte("letter", "x").status, reply_status::ok);
  EXPECT_EQ(connection_.store_int64("count", -42).status, reply_status::ok);
  EXPECT_EQ(connection_.store_double("ratio", -2.5).status, reply_status::ok);

  // Lookups take a pattern, while stores take a plain name. A get that finds its element answers
  // with status value; ok is the answer to a store.
  text_reply text = connection_.get_string("gr.*");
  EXPECT_EQ(text.status, reply_status::value);
  EXPECT_EQ(text.value, "hello world");
  EXPECT_EQ(connection_.get_byte("let.*").value, "x");
  EXPECT_EQ(connection_.get_int64("co.*").value, -42);
  EXPECT_EQ(connection_.get_double("rat.*").value, -2.5);

  // The loop's element type is deduced from the first entry alone, which is why just that one
  // spells out std::tuple and the other braces convert to it. The letter element was stored as a
  // byte, yet its expected kind is STRING: get_info does not tell bytes and strings apart.
  for (auto [pattern, name, kind] : {std::tuple{"g.*", "greeting", "STRING"},
                                     {"l.*", "letter", "STRING"},
                                     {"c.*", "count", "INT64"},
                                     {"r.*", "ratio", "DOUBLE"}}) {
    info_reply info = connection_.get_info(pattern);
    EXPECT_EQ(info.status, reply_status::value) << pattern;
    EXPECT_EQ(info.value.name, name);
    EXPECT_EQ(info.value.kind, kind);
  }

  // Each remove returns the value it takes out, so the four calls check the contents once more
  // while emptying the table.
  EXPECT_EQ(connection_.remove_string("greeting").value, "hello world");
  EXPECT_EQ(connection_.remove_byte("letter").value, "x");
  int64_reply removed_count = connection_.remove_int64("count");
  EXPECT_EQ(removed_count.status, reply_status::value);
  EXPECT_EQ(removed_count.value, -42);
  EXPECT_EQ(connection_.remove_double("ratio").value, -2.5);
  // The pattern .* matches any name, so an error here means that no element is left.
  EXPECT_EQ(connection_.get_info(".*").status, reply_status::error);
}

// A batch travels in one write; each reply is read in the order of the
// requests with the call its command takes, as the command call reads it.
TEST_F(client_against_server, a_batch_of_every_command_gets_its_replies_in_order) {
  request_batch batch;
  ASSERT_EQ(batch.store_string("greeting", "hello world").status, reply_status::ok);
  ASSERT_EQ(batch.store_byte("letter", "x").status, reply_status::ok);
  ASSERT_EQ(batch.store_int64("count", -42).status, reply_status::ok);
  ASSERT_EQ(batch.store_double("ratio", -2.5).status, reply_status::ok);
  ASSERT_EQ(batch.get_string("gr.*").status, reply_status::ok);
  ASSERT_EQ(batch.get_byte("let.*").status, reply_status::ok);
  ASSERT_EQ(batch.get_info("co.*").status, reply_status::ok);
  // The count element holds an integer, so asking for it as a double must produce an error reply.
  // It sits in the middle of the batch so that the replies after it show whether an error shifts
  // the sequence.
  ASSERT_EQ(batch.get_double("count").status, reply_status::ok);
  ASSERT_EQ(batch.remove_int64("count").status, reply_status::ok);
  ASSERT_EQ(batch.remove_double("ratio").status, reply_status::ok);
  ASSERT_EQ(batch.remove_string("greeting").status, reply_status::ok);
  ASSERT_EQ(batch.remove_byte("letter").status, reply_status::ok);
  // The integer was removed four requests earlier, so this lookup finds nothing. That holds only
  // if the server carries out the batch in order.
  ASSERT_EQ(batch.get_int64("count").status, reply_status::ok);
  // A refused request leaves the batch as it was.
  EXPECT_EQ(batch.get_int64("two\nlines").status, reply_status::refused);
  // Four stores, four lookups, four removals and the last lookup make 13; the refused request is
  // not counted.
  EXPECT_EQ(batch.size(), 13u);
  ASSERT_EQ(connection_.send_batch(batch).status, reply_status::ok);
  // Sending empties the batch, so the same object could be filled again.
  EXPECT_EQ(batch.size(), 0u);

  // The four stores come first in the batch, so their acknowledgements must be read before any
  // value.
  for (int store = 0; store < 4; ++store) {
    EXPECT_EQ(connection_.read_ack_reply().status, reply_status::ok) << store;
  }
  EXPECT_EQ(connection_.read_text_reply().value, "hello world");
  EXPECT_EQ(connection_.read_text_reply().value, "x");
  info_reply info = connection_.read_info_reply();
  EXPECT_EQ(info.value.name, "count");
  EXPECT_EQ(info.value.kind, "INT64");
  EXPECT_EQ(connection_.read_double_reply().status, reply_status::error);
  EXPECT_EQ(connection_.read_int64_reply().value, -42);
  EXPECT_EQ(connection_.read_double_reply().value, -2.5);
  EXPECT_EQ(connection_.read_text_reply().value, "hello world");
  EXPECT_EQ(connection_.read_text_reply().value, "x");
  EXPECT_EQ(connection_.read_int64_reply().status, reply_status::error);
  // Every reply is read: a further read waits for nothing and reads nothing.
  EXPECT_EQ(connection_.read_ack_reply().status, reply_status::refused);
  // An ordinary call works again once the batch is fully read. Its error also shows that the batch
  // removed all it had stored.
  EXPECT_EQ(connection_.get_info(".*").status, reply_status::error);
}

TEST_F(client_against_server, numbers_cross_the_wire_unchanged) {
  // The two ends of the range and zero. Removing the element while reading it back frees the name
  // n for the next round.
  for (int64_t number :
       {std::numeric_limits<int64_t>::min(), int64_t{0}, std::numeric_limits<int64_t>::max()}) {
    ASSERT_EQ(connection_.store_int64("n", number).status, reply_status::ok);
    int64_reply back = connection_.remove_int64("n");
    EXPECT_EQ(back.status, reply_status::value);
    EXPECT_EQ(back.value, number);
  }
  constexpr double infinity = std::numeric_limits<double>::infinity();
  // Fractions, a tiny negative, large magnitudes and both infinities must come back exactly equal,
  // so the comparison allows no rounding error.
  for (double number : {0.5, -1e-10, 1e15, 1e300, infinity, -infinity}) {
    ASSERT_EQ(connection_.store_double("d", number).status, reply_status::ok);
    double_reply back = connection_.remove_double("d");
    EXPECT_EQ(back.status, reply_status::value) << number;
    EXPECT_EQ(back.value, number);
  }
  // NaN compares unequal even to itself, so it cannot join the loop above and is checked with
  // isnan instead.
  ASSERT_EQ(connection_.store_double("d", std::nan("")).status, reply_status::ok);
  double_reply nan_back = connection_.get_double("d");
  EXPECT_EQ(nan_back.status, reply_status::value);
  EXPECT_TRUE(std::isnan(nan_back.value));
}

TEST_F(client_against_server, error_replies_leave_the_connection_in_step) {
  ASSERT_EQ(connection_.store_string("word", "text").status, reply_status::ok);
  // The name exists but holds text, so the request fails on the type. The next call does the same
  // through a pattern and a removal, and must leave the element in place.
  EXPECT_EQ(connection_.get_int64("word").status, reply_status::error);
  EXPECT_EQ(connection_.remove_double("w.*").status, reply_status::error);
  EXPECT_EQ(connection_.get_string("nothing").status, reply_status::error);
  EXPECT_EQ(connection_.get_info("nothing").status, reply_status::error);
  // A lone opening parenthesis is not a valid regular expression. The server must answer it with
  // an error and keep the connection open.
  EXPECT_EQ(connection_.get_info("(").status, reply_status::error);
  // If any of the five error replies had left unread bytes behind, this call would pick them up in
  // place of its own value.
  EXPECT_EQ(connection_.get_string("w.*").value, "text");
  EXPECT_TRUE(connection_.is_connected());
}

TEST_F(client_against_server, a_store_into_a_full_table_is_an_error) {
  // Starting at 1 stores 19 elements in a table of 20, which leaves exactly one free place for the
  // element named last.
  for (int element = 1; element < table_size; ++element) {
    std::string name = std::to_string(element);
    ASSERT_EQ(connection_.store_int64(name, element).status, reply_status::ok);
  }
  EXPECT_EQ(connection_.store_byte("last", "z").status, reply_status::ok);
  EXPECT_EQ(connection_.store_byte("one_too_many", "z").status, reply_status::error);
  // The rejected store must not have displaced the element that took the final place.
  EXPECT_EQ(connection_.get_byte("last").value, "z");
}

TEST_F(client_against_server, arguments_that_cannot_travel_are_refused_before_sending) {
  // One character more than an argument line may hold, the shortest length that must be refused.
  const std::string too_long(longest_argument_line + 1, 'a');
  struct refused_call {
    const char* what;
    // The client calls return different reply types, so each lambda hands back just the status and
    // all of them fit one signature.
    std::function<reply_status(client_connection&)> call;
  };
  // A newline inside an argument would end its line early, and the rest would be read as further
  // protocol lines, such as the STORE STRING in the second value. The string with a NUL is built
  // with an explicit length of 3, since otherwise it would stop after the v.
  const refused_call calls[] = {
      {"newline in name", [](auto& c) { return c.store_string("a\nb", "v").status; }},
      {"newline in value", [](auto& c) { return c.store_string("a", "v\nSTORE STRING").status; }},
      {"NUL in value", [](auto& c) { return c.store_byte("a", std::string("v\0w", 3)).status; }},
      {"long name", [&](auto& c) { return c.store_int64(too_long, 1).status; }},
      {"long value", [&](auto& c) { return c.store_string("a", too_long).status; }},
      {"newline in pattern", [](auto& c) { return c.get_int64("a\n").status; }},
      {"long pattern", [&](auto& c) { return c.remove_double(too_long).status; }},
      {"newline in info", [](auto& c) { return c.get_info("\n").status; }},
  };
  for (const refused_call& refused : calls) {
    EXPECT_EQ(refused.call(connection_), reply_status::refused) << refused.what;
  }
  // Had any of them gone out, the server would hold an element now.
  EXPECT_EQ(connection_.get_info(".*").status, reply_status::error);
  // A refusal is decided on the client's side and must not cost the connection.
  EXPECT_TRUE(connection_.is_connected());
}

TEST_F(client_against_server, lines_of_exactly_511_characters_travel) {
  const std::string longest(longest_argument_line, 'v');
  ASSERT_EQ(connection_.store_string("long", longest).status, reply_status::ok);
  EXPECT_EQ(connection_.get_string("long").value, longest);
  // A pattern of the full length matches no name, so the server answers with an error. That
  // status, rather than refused, shows that the line was really sent.
  EXPECT_EQ(connection_.get_string(std::string(longest_argument_line, 'p')).status,
            reply_status::error);
}

TEST_F(client_against_server, logout_ends_the_connection_and_later_calls_send_nothing) {
  ack_reply ended = connection_.logout();
  EXPECT_EQ(ended.status, reply_status::ok) << ended.reason;
  EXPECT_FALSE(connection_.is_connected());
  // A call on a closed connection must return at once with a failure of its own, rather than wait
  // for a reply.
  int64_reply after = connection_.get_int64("x");
  EXPECT_EQ(after.status, reply_status::transport_failure);
  EXPECT_EQ(after.reason, "send: not connected");
}

TEST_F(client_against_server, check_open_finds_the_server_gone_without_sending) {
  ASSERT_EQ(connection_.store_int64("kept", 1).status, reply_status::ok);
  // With the server idle the check must report an open connection. The lookup that follows shows
  // that checking took nothing from the stream.
  EXPECT_TRUE(connection_.check_open());
  EXPECT_TRUE(connection_.is_connected());
  EXPECT_EQ(connection_.get_int64("kept").value, 1);

  const uint16_t port = server_.port;
  // Giving up the process object ends the server while the client still holds its side of the
  // connection.
  server_.process.reset();
  // The end of the stream reaches the client a moment after the process ends.
  auto until = std::chrono::steady_clock::now() + quarn_test::wait_limit;
  // The loop stops when the check fails or the time limit passes. The expectations after it tell
  // the two apart.
  while (connection_.check_open() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(connection_.is_connected());
  EXPECT_TRUE(connection_.closed_by_server());

  // The new server must take the same port, or the reconnect below would prove nothing about
  // returning to the old address.
  quarn_test::child_process restarted({"-p", std::to_string(port)});
  ASSERT_EQ(restarted.listening_port(), port);
  // The same client object can connect again after losing its server, and doing so clears the
  // closed_by_server mark.
  ASSERT_EQ(connection_.connect(loopback(port)).status, reply_status::ok);
  EXPECT_FALSE(connection_.closed_by_server());
  // The new process starts with an empty table, so the missing element confirms that the answer
  // comes from the new server.
  EXPECT_EQ(connection_.get_int64("kept").status, reply_status::error);
}

TEST_F(client_against_server, a_host_name_reaches_the_server_whatever_its_addresses) {
  client_connection by_name;
  ack_reply opened = by_name.connect(loopback(server_.port, "localhost"));
  ASSERT_EQ(opened.status, reply_status::ok) << opened.reason;
  EXPECT_EQ(by_name.store_int64("n", 7).status, reply_status::ok);
  // The element was stored through by_name and is read through the fixture's connection, so both
  // must have reached the same server.
  EXPECT_EQ(connection_.get_int64("n").value, 7);
}

TEST(client_connect, a_port_without_a_server_fails_with_the_system_reason) {
  // The reservation stays in scope until the test ends. The expected refusal depends on nothing
  // listening on this port.
  const quarn_test::reserved_port reservation;
  const uint16_t port = reservation.number();
  ASSERT_NE(port, 0);
  client_connection connection;
  ack_reply opened = connection.connect(loopback(port));
  EXPECT_EQ(opened.status, reply_status::transport_failure);
  EXPECT_EQ(opened.reason,
            "connect to 127.0.0.1 port " + std::to_string(port) + ": Connection refused");
  EXPECT_FALSE(connection.is_connected());
}

TEST(client_connect, a_listener_that_never_accepts_runs_into_the_connect_time_out) {
  // A listener whose accept queue is full drops further connection requests,
  // so the last connect below gets no answer at all.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at zero, so the system picks a free one at bind, and getsockname then writes
  // it back into address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  connect_options options = loopback(ntohs(address.sin_port));
  // This keeps the test short: each filler that gets no answer costs 200 ms, as does the final
  // connect.
  options.connect_timeout_ms = 200;
  // A backlog of 0 still lets the kernel queue a connection, so several fillers are used to be
  // sure that the queue is full.
  constexpr int queue_fillers = 3;
  client_connection fillers[queue_fillers];
  // Only the queue they fill matters: the later fillers may time out as well.
  for (client_connection& filler : fillers) (void)filler.connect(options);
  client_connection late;
  auto started = std::chrono::steady_clock::now();
  ack_reply opened = late.connect(options);
  auto waited = std::chrono::steady_clock::now() - started;
  close(listener);
  EXPECT_EQ(opened.status, reply_status::transport_failure);
  EXPECT_EQ(opened.reason, "connect to 127.0.0.1 port " + std::to_string(ntohs(address.sin_port)) +
                               ": Connection timed out");
  // Two seconds leaves ample slack over the 200 ms asked for, yet is far below the system's own
  // connect time-out, so passing shows that the option took effect.
  EXPECT_LT(waited, std::chrono::seconds(2));
}

// Serves one connection on loopback: reads as many bytes as the expected
// request holds, sends reply, and closes, or with hold_open waits for the
// client to close first. Every wait is bounded.
class scripted_server {
 public:
  // Just the size of expected_request is kept; the server does not compare contents, so a test
  // that cares checks received(). If set-up fails, port() stays 0 and no thread runs, which
  // callers must check before connecting.
  scripted_server(int family, const std::string& expected_request, std::string reply,
                  bool hold_open)
      : request_size_(expected_request.size()), reply_(std::move(reply)), hold_open_(hold_open) {
    listener_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The storage is large enough for either address family. Zeroing it leaves the port at 0, so
    // the system assigns one.
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET6) {
      auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
      ipv6->sin6_family = AF_INET6;
      ipv6->sin6_addr = in6addr_loopback;
      length = sizeof *ipv6;
    } else {
      auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
      ipv4->sin_family = AF_INET;
      ipv4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *ipv4;
    }
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    // The thread starts last, once the members it uses are set. The socket is already listening,
    // so a client may connect before the thread reaches accept.
    serving_ = std::thread([this] { serve(); });
  }

  ~scripted_server() {
    // The thread must finish first: it still uses listener_, and destroying a joinable std::thread
    // terminates the program.
    if (serving_.joinable()) serving_.join();
    if (listener_ >= 0) close(listener_);
  }

  uint16_t port() const { return port_; }

  // The bytes the client sent, once the connection is over.
  std::string received() {
    // The serving thread writes received_ without a lock, so the join is what makes reading it
    // valid. With hold_open the client should close first, or the join lasts until the wait limit.
    if (serving_.joinable()) serving_.join();
    return received_;
  }

 private:
  static bool wait_readable(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    // poll also returns 1 when the peer has closed, so true means that the next call will not
    // block, not that there is data. A time-out or an error gives false.
    return poll(&waiting, 1, quarn_test::wait_limit.count()) == 1;
  }

  void serve() {
    if (!wait_readable(listener_)) return;
    int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    char chunk[512];
    // TCP may deliver a request in pieces. For "GET INT64\nc.*\n", 14 bytes, a first read of 10
    // leaves the loop running for the other 4. Bytes beyond the expected size are kept too when
    // they arrive in the same read.
    while (received_.size() < request_size_ && wait_readable(connection)) {
      ssize_t got = recv(connection, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      received_.append(chunk, static_cast<std::size_t>(got));
    }
    // The client may already have closed, for instance after an overlong line. Without
    // MSG_NOSIGNAL the send could then raise SIGPIPE and end the whole test program.
    send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    // The client's close makes the socket readable, which ends this wait. Until then the server's
    // side stays open, so a lost connection can be put down to the client.
    if (hold_open_ && wait_readable(connection)) recv(connection, chunk, sizeof chunk, 0);
    close(connection);
  }

  int listener_ = -1;
  // Zero doubles as the sign that set-up failed.
  uint16_t port_ = 0;
  std::size_t request_size_;
  std::string reply_;
  bool hold_open_;
  std::string received_;
  std::thread serving_;
};

struct scripted_case {
  const char* what;
  // Status and reason are what the reply types share, so cases with different value types can sit
  // in one array.
  std::function<std::pair<reply_status, std::string>(client_connection&)> call;
  // Used twice: its length tells the server how much to read before replying, and its text is what
  // a test may compare with the bytes received.
  std::string request;
  std::string reply;
};

// Drops the value and keeps the two fields that scripted_case::call returns, for whichever value
// type the reply has.
template <typename Value>
std::pair<reply_status, std::string> outcome_of(const reply<Value>& got) {
  return {got.status, got.reason};
}

struct scripted_run {
  reply_status status = reply_status::transport_failure;
  std::string reason;
  bool still_connected = false;
  bool closed_by_server = false;
  std::string received;  // what the server got, read once the client has closed
};

// Plays one case from connect to close. A run that fails early returns with status
// transport_failure and a reason naming the step, so a test's message shows why.
scripted_run run_scripted(const scripted_case& scripted, bool hold_open) {
  scripted_server server(AF_INET, scripted.request, scripted.reply, hold_open);
  scripted_run run;
  run.reason = "the scripted server did not start";
  if (server.port() == 0) return run;
  client_connection connection;
  ack_reply opened = connection.connect(loopback(server.port()));
  run.reason = opened.reason;
  if (opened.status != reply_status::ok) return run;
  std::tie(run.status, run.reason) = scripted.call(connection);
  // Both flags are read before the connection is replaced, since the new object would report its
  // own state.
  run.still_connected = connection.is_connected();
  run.closed_by_server = connection.closed_by_server();
  // Assigning a fresh connection closes the old one. A server with hold_open is waiting for just
  // that, so it must happen before received() joins the thread.
  connection = client_connection();
  run.received = server.received();
  return run;
}

TEST(client_transport, a_reply_cut_short_by_the_server_closing_is_a_transport_failure) {
  // An info reply has three lines, name, kind and OK, so the first two cases stop after one and
  // after two of them. In the third the digit 4 arrives without its newline and must not be taken
  // as the value 4.
  const scripted_case cases[] = {
      {"info after its name line", [](auto& c) { return outcome_of(c.get_info("r.*")); },
       "GET INFO\nr.*\n", "ratio\n"},
      {"info after its kind line", [](auto& c) { return outcome_of(c.get_info("r.*")); },
       "GET INFO\nr.*\n", "ratio\nDOUBLE\n"},
      {"value without its newline", [](auto& c) { return outcome_of(c.get_int64("c.*")); },
       "GET INT64\nc.*\n", "4"},
      {"no reply at all", [](auto& c) { return outcome_of(c.store_byte("b", "x")); },
       "STORE BYTE\nb\nx\n", ""},
  };
  for (const scripted_case& scripted : cases) {
    // With hold_open false the server closes right after its partial reply, which is what the
    // client must notice.
    scripted_run run = run_scripted(scripted, false);
    EXPECT_EQ(run.status, reply_status::transport_failure) << scripted.what;
    EXPECT_EQ(run.reason, "receive: connection closed by peer") << scripted.what;
    EXPECT_FALSE(run.still_connected) << scripted.what;
    EXPECT_TRUE(run.closed_by_server) << scripted.what;
    EXPECT_EQ(run.received, scripted.request) << scripted.what;
  }
}

TEST(client_transport, a_reply_no_command_can_get_closes_the_connection) {
  // These replies arrive whole but do not fit the request. 42 would be a fine answer to a lookup,
  // for example, but a store expects OK or ERROR.
  const scripted_case cases[] = {
      {"word for an integer", [](auto& c) { return outcome_of(c.get_int64("c")); },
       "GET INT64\nc\n", "banana\n"},
      {"value for a store", [](auto& c) { return outcome_of(c.store_int64("c", 1)); },
       "STORE INT64\nc\n1\n", "42\n"},
      {"unknown kind", [](auto& c) { return outcome_of(c.get_info("c")); }, "GET INFO\nc\n",
       "c\nBOOLEAN\nOK\n"},
      {"info without OK", [](auto& c) { return outcome_of(c.get_info("c")); }, "GET INFO\nc\n",
       "c\nINT64\nERROR\n"},
  };
  for (const scripted_case& scripted : cases) {
    scripted_run run = run_scripted(scripted, true);
    EXPECT_EQ(run.status, reply_status::transport_failure) << scripted.what;
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message free to vary by command.
    EXPECT_EQ(run.reason.rfind("unexpected reply to ", 0), 0u) << run.reason;
    EXPECT_FALSE(run.still_connected) << scripted.what;
    // The server is still holding its side open, so the client must have ended the connection
    // itself and must not blame the server.
    EXPECT_FALSE(run.closed_by_server) << scripted.what;
  }
}

TEST(client_transport, a_reply_line_longer_than_the_limit_closes_the_connection) {
  // One byte over the limit, and three times the limit, so that the excess is more than a single
  // trailing byte. The newline does not count towards the length.
  for (std::size_t length : {longest_reply_line + 1, 3 * longest_reply_line}) {
    scripted_case scripted{"long value", [](auto& c) { return outcome_of(c.get_string("s")); },
                           "GET STRING\ns\n", std::string(length, 'v') + "\n"};
    scripted_run run = run_scripted(scripted, true);
    EXPECT_EQ(run.status, reply_status::transport_failure) << length;
    EXPECT_EQ(run.reason, "receive: reply line longer than 10240 bytes") << length;
    EXPECT_FALSE(run.still_connected) << length;
  }
}

TEST(client_transport, a_reply_line_of_the_longest_length_is_accepted) {
  const std::string longest(longest_reply_line, 'v');
  scripted_case scripted{"longest value", [](auto& c) { return outcome_of(c.get_string("s")); },
                         "GET STRING\ns\n", longest + "\n"};
  // The line is exactly at the limit before its newline, the other side of the boundary from the
  // test above.
  scripted_run run = run_scripted(scripted, true);
  EXPECT_EQ(run.status, reply_status::value) << run.reason;
  EXPECT_TRUE(run.still_connected);
}

TEST(client_transport, a_silent_server_runs_into_the_reply_time_out) {
  // An empty reply with hold_open true gives a server that takes the request and then stays silent
  // without closing.
  scripted_server server(AF_INET, "GET DOUBLE\nx\n", "", true);
  ASSERT_NE(server.port(), 0);
  client_connection connection;
  connect_options options = loopback(server.port());
  options.reply_timeout_ms = 200;
  ASSERT_EQ(connection.connect(options).status, reply_status::ok);
  double_reply got = connection.get_double("x");
  EXPECT_EQ(got.status, reply_status::transport_failure);
  EXPECT_EQ(got.reason, "receive: Connection timed out");
  // After a time-out the connection is given up, so a late reply cannot be mistaken for the answer
  // to a later request.
  EXPECT_FALSE(connection.is_connected());
  EXPECT_FALSE(connection.closed_by_server());
}

TEST(client_transport, requests_carry_exactly_the_protocol_lines) {
  // The empty text must still produce its own line, hence the two newlines after e; without it the
  // server would wait for a value. Two cases end in ERROR, which is a normal reply and keeps the
  // connection.
  const scripted_case cases[] = {
      {"double", [](auto& c) { return outcome_of(c.store_double("ratio", 0.5)); },
       "STORE DOUBLE\nratio\n0.5\n", "OK\n"},
      {"negative integer", [](auto& c) { return outcome_of(c.store_int64("n", -5)); },
       "STORE INT64\nn\n-5\n", "OK\n"},
      {"empty text", [](auto& c) { return outcome_of(c.store_string("e", "")); },
       "STORE STRING\ne\n\n", "ERROR\n"},
      {"remove byte", [](auto& c) { return outcome_of(c.remove_byte("b.*")); },
       "REMOVE BYTE\nb.*\n", "ERROR\n"},
  };
  for (const scripted_case& scripted : cases) {
    scripted_run run = run_scripted(scripted, true);
    // The expected status follows from the scripted reply: OK gives ok, and the other reply used
    // here, ERROR, gives error.
    reply_status expected = scripted.reply == "OK\n" ? reply_status::ok : reply_status::error;
    EXPECT_EQ(run.status, expected) << scripted.what << ": " << run.reason;
    EXPECT_TRUE(run.still_connected) << scripted.what;
    EXPECT_EQ(run.received, scripted.request) << scripted.what;
  }
}

TEST(client_transport, an_ipv6_address_is_reached) {
  scripted_server server(AF_INET6, "GET STRING\nv\n", "value\n", true);
  // A port of 0 means that the listener could not be set up on ::1, so the test is skipped rather
  // than failed on such a machine.
  if (server.port() == 0) GTEST_SKIP() << "no IPv6 loopback on this machine";
  client_connection connection;
  // The address is passed as a bare ::1, without brackets, in the same host field that takes names
  // and IPv4 addresses.
  ack_reply opened = connection.connect(loopback(server.port(), "::1"));
  ASSERT_EQ(opened.status, reply_status::ok) << opened.reason;
  text_reply got = connection.get_string("v");
  EXPECT_EQ(got.status, reply_status::value);
  EXPECT_EQ(got.value, "value");
}

}  // namespace

}  // namespace quarn
