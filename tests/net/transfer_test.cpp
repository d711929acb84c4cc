// The transfer primitives over a slot whose peer the test plays: blocks,
// lines and 64-bit values both ways, short and interrupted transfers, peers
// that close or reset, and what a failure prints.
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/slot_pair.h"
#include "tests/support/descriptors.h"

namespace quarn {

namespace {

using quarn_test::descriptor_capture;

// Fills the slot's transfer buffer with count pattern bytes and returns them.
std::string fill_io_buf(int slot, size_t count) {
  // count must not exceed io_buf_size, since the copy does not check it.
  std::string bytes = pattern_bytes(count);
  memcpy(sockets[slot].io_buf, bytes.data(), count);
  return bytes;
}

std::string io_buf_text(int slot, size_t count) {
  return std::string(reinterpret_cast<const char*>(sockets[slot].io_buf), count);
}

// A descriptor number that is certainly not open: any send or receive on it
// fails with EBADF.
int16_t closed_descriptor() {
  // Duplicating and closing yields a number that was free a moment ago. It stays unused only until
  // something opens another descriptor, so callers use it at once.
  const int fd = dup(STDERR_FILENO);
  close(fd);
  return static_cast<int16_t>(fd);
}

// While it lives, SIGUSR1 runs a handler that does nothing and is installed
// without SA_RESTART, so a signal sent to a thread blocked in a send or receive
// makes that call return early.
class interrupting_signal {
 public:
  interrupting_signal() {
    // The empty braces zero sa_flags, which leaves SA_RESTART out.
    struct sigaction do_nothing {};
    // The handler has to exist even though it does nothing: the default action of SIGUSR1 would
    // end the process, and an ignored signal would not interrupt the call.
    do_nothing.sa_handler = [](int) {};
    sigaction(SIGUSR1, &do_nothing, &previous_);
  }
  ~interrupting_signal() { sigaction(SIGUSR1, &previous_, nullptr); }
  // A copy would put the previous action back a second time, possibly while the original still
  // needs its handler.
  interrupting_signal(const interrupting_signal&) = delete;
  interrupting_signal& operator=(const interrupting_signal&) = delete;

  static void interrupt_after(pthread_t thread, std::chrono::milliseconds delay) {
    // The delay gives the target thread time to block. A signal that lands before the call starts
    // runs the handler but interrupts nothing.
    std::this_thread::sleep_for(delay);
    pthread_kill(thread, SIGUSR1);
  }

 private:
  struct sigaction previous_ {};
};

constexpr std::chrono::milliseconds interrupt_delay{50};

}  // namespace

using block_test = slot_pair_test;

TEST_F(block_test, block_of_transfer_limit_moves_whole_both_ways) {
  const std::string sent = pattern_bytes(io_buf_size);
  ASSERT_TRUE(send_from_peer(sent));
  ASSERT_EQ(exe_sread(slot, io_buf_size), 0);
  // This comparison comes before the write half, because fill_io_buf reuses the same buffer.
  EXPECT_EQ(io_buf_text(slot, io_buf_size), sent);

  const std::string written = fill_io_buf(slot, io_buf_size);
  ASSERT_EQ(exe_swrite(slot, io_buf_size), 0);
  EXPECT_EQ(receive_at_peer(io_buf_size), written);
  // With the whole block received, any waiting byte would mean that the write sent more than its
  // count.
  EXPECT_FALSE(peer_has_input());
}

TEST_F(block_test, block_read_gathers_a_block_sent_in_pieces) {
  const std::string sent = pattern_bytes(io_buf_size);
  bool sent_all = false;
  // The pieces need a thread of their own, since each one waits until the slot has received the
  // one before it.
  std::thread sender([&] { sent_all = send_from_peer_in_pieces(sent, 1000); });
  const uint8_t code = exe_sread(slot, io_buf_size);
  // The join comes before any ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  sender.join();
  EXPECT_TRUE(sent_all);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(io_buf_text(slot, io_buf_size), sent);
}

TEST_F(block_test, block_read_leaves_bytes_after_the_block_for_the_next_read) {
  ASSERT_TRUE(send_from_peer("abcdefgh"));
  // Takes five of the eight bytes that arrived together; the other three must come from the next
  // read, in order.
  ASSERT_EQ(exe_sread(slot, 5), 0);
  EXPECT_EQ(io_buf_text(slot, 5), "abcde");
  ASSERT_EQ(exe_sread(slot, 3), 0);
  EXPECT_EQ(io_buf_text(slot, 3), "fgh");
}

// A small send buffer makes the send stop partway; a signal interrupts it
// there, so the first send returns a short count and the write has to go on
// with the rest once the peer starts reading.
TEST_F(block_test, block_write_continues_after_a_short_send) {
  const int small_buffer = 4096;
  ASSERT_EQ(setsockopt(slot_fd(), SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer), 0);
  const interrupting_signal interrupt;
  const std::string written = fill_io_buf(slot, io_buf_size);
  // Taken here on the thread that will write; inside the lambda, pthread_self would name the
  // reader thread.
  const pthread_t writer = pthread_self();
  std::string received;
  std::thread reader([&] {
    interrupting_signal::interrupt_after(writer, interrupt_delay);
    // The signal goes out after 50 ms and reading starts about 200 ms later, so the send is still
    // blocked on a full buffer when it is interrupted.
    std::this_thread::sleep_for(4 * interrupt_delay);
    received = receive_at_peer(io_buf_size);
  });
  const uint8_t code = exe_swrite(slot, io_buf_size);
  reader.join();
  EXPECT_EQ(code, 0);
  // Comparing the whole block shows that the write went on from where the short send stopped, with
  // nothing repeated or skipped.
  EXPECT_EQ(received, written);
}

// A receive interrupted before any byte arrives fails with EINTR; the read
// reports it instead of calling again.
TEST_F(block_test, interrupted_receive_is_not_retried) {
  const interrupting_signal interrupt;
  std::thread interrupter(interrupting_signal::interrupt_after, pthread_self(), interrupt_delay);
  // The peer sends nothing, so the receive can end early only by the signal. The errno value
  // itself comes back as the return code.
  const uint8_t code = exe_sread(slot, 4);
  interrupter.join();
  EXPECT_EQ(code, EINTR);
}

TEST_F(block_test, stream_end_mid_block_gives_stream_ended_with_errno_0) {
  ASSERT_TRUE(send_from_peer("12345"));
  close_peer();
  // A nonzero errno beforehand shows that the read itself sets it to 0, which is how a caller
  // tells a stream end from a failed receive.
  errno = EINVAL;
  EXPECT_EQ(exe_sread(slot, 10), stream_ended);
  EXPECT_EQ(errno, 0);
}

// One count with the codes that a read and a write of it must return; too large a count has a
// different code for each direction.
struct block_count_case {
  int count;
  uint8_t read_code;
  uint8_t write_code;
};

// On a descriptor that is not open, a code other than EBADF shows that no
// send or receive was made. The count of 1 shows that one would be seen.
TEST(block_limits, oversized_and_empty_counts_make_no_system_call) {
  const block_count_case cases[] = {
      {io_buf_size + 1, read_too_large, write_too_large},
      {-1, read_too_large, write_too_large},
      {INT_MIN, read_too_large, write_too_large},
      {INT_MAX, read_too_large, write_too_large},
      {0, 0, 0},
      {1, EBADF, EBADF},
  };
  // This test has no fixture, so it prepares the slot itself and must free it at the end.
  constexpr int slot = 5;
  sockets[slot].conn_fd = closed_descriptor();
  for (const block_count_case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(exe_sread(slot, c.count), c.read_code);
    EXPECT_EQ(exe_swrite(slot, c.count), c.write_code);
  }
  sockets[slot].conn_fd = free_slot_fd;
}

using line_read_test = slot_pair_test;

// Unless the peer closes, it sends next_line after the case's bytes; the
// read after the case's read then gets what the case's line left, up to the
// first newline.
constexpr char next_line[] = "next\n";

// One line read: what the peer sends, the destination's size with room for the NUL, and the
// expected result. read_next is compared only when the peer stays open.
struct line_read_case {
  const char* behaviour;
  std::string wire;
  int64_t size;
  bool peer_closes;
  int16_t result;
  std::string text;  // on success
  int error;         // errno on failure
  std::string read_next;
};

TEST_F(line_read_test, reads_one_line_into_its_destination) {
  // With its NUL this fills a destination of 1024 exactly.
  const std::string longest(1023, 'x');
  // In the overlong cases the character that does not fit is consumed and dropped, and the rest
  // stays for the next read. With 1023 x's and "yz", y is the 1024th character and is lost, so the
  // next line is "z". With size 1 and "ab", a is lost and "b" follows.
  const line_read_case cases[] = {
      {"plain line", "hello\n", 1024, false, 0, "hello", 0, "next"},
      {"empty line", "\n", 1024, false, 0, "", 0, "next"},
      {"carriage return is kept", "hello\r\n", 1024, false, 0, "hello\r", 0, "next"},
      {"zero byte is stored", std::string("a\0b\n", 4), 1024, false, 0, std::string("a\0b", 3), 0,
       "next"},
      {"1023 characters fit 1024", longest + "\n", 1024, false, 0, longest, 0, "next"},
      {"1024 characters do not fit 1024", longest + "yz\n", 1024, false, line_read_failed, "",
       EMSGSIZE, "z"},
      {"empty line fits size 1", "\n", 1, false, 0, "", 0, "next"},
      {"one character does not fit size 1", "ab\n", 1, false, line_read_failed, "", EMSGSIZE, "b"},
      {"stream ends mid-line", "abc", 1024, true, line_read_failed, "", 0, ""},
      {"stream ends before the line", "", 1024, true, line_read_failed, "", 0, ""},
  };
  for (const line_read_case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // A fresh pair for each case keeps one case's leftover bytes, or its closed peer, from
    // reaching the next.
    ASSERT_TRUE(connect_fresh_pair());
    const std::string sent = c.peer_closes ? c.wire : c.wire + next_line;
    if (!sent.empty()) {
      ASSERT_TRUE(send_from_peer(sent));
    }
    if (c.peer_closes) close_peer();
    std::vector<uint8_t> destination(static_cast<size_t>(c.size), 0xAA);
    // Preset so that the stream-end cases, which expect 0, show that the read cleared it.
    errno = EINVAL;
    const int16_t result = socket_read_string(slot, destination.data(), c.size);
    // Saved at once, because the assertions that follow may change errno.
    const int error = errno;
    ASSERT_EQ(result, c.result);
    if (result == 0) {
      // Built by length and not as a C string, so the zero byte inside "a\0b" does not cut the
      // comparison short. The extra byte checks the NUL after the text.
      const std::string stored(reinterpret_cast<const char*>(destination.data()),
                               c.text.size() + 1);
      EXPECT_EQ(stored, c.text + '\0');
    } else {
      EXPECT_EQ(error, c.error);
    }
    uint8_t next[16];
    if (c.peer_closes) {
      // A stream that has ended must fail on the following read too, and must not hand out the
      // partial line left from before.
      EXPECT_EQ(socket_read_string(slot, next, sizeof next), line_read_failed);
    } else {
      ASSERT_EQ(socket_read_string(slot, next, sizeof next), 0);
      EXPECT_EQ(reinterpret_cast<const char*>(next), c.read_next);
    }
  }
}

TEST_F(line_read_test, two_lines_in_one_packet_come_back_one_per_read) {
  ASSERT_TRUE(send_from_peer("first\nsecond\n"));
  uint8_t first[16];
  memset(first, 0xAA, sizeof first);
  ASSERT_EQ(socket_read_string(slot, first, sizeof first), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(first), "first");
  // "first" and its NUL take indexes 0 to 5, so index 6 is the first byte that must keep its fill.
  EXPECT_EQ(first[6], 0xAA) << "the first read wrote past its text";

  uint8_t second[16];
  // Nothing more is sent, so this line can only come from the bytes that arrived with the first.
  ASSERT_EQ(socket_read_string(slot, second, sizeof second), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(second), "second");
}

TEST_F(line_read_test, line_sent_one_byte_per_packet_reads_as_sent_at_once) {
  bool sent = false;
  // The text and its newline go out as 19 pieces, each sent after the slot has received the one
  // before, so the line has to be put together from 19 receives.
  std::thread sender([&] { sent = send_from_peer_in_pieces("one byte at a time\n", 1); });
  uint8_t line[64];
  const int16_t result = socket_read_string(slot, line, sizeof line);
  sender.join();
  EXPECT_TRUE(sent);
  ASSERT_EQ(result, 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(line), "one byte at a time");
}

TEST_F(line_read_test, line_read_leaves_io_buf_untouched) {
  // The buffer is filled with a known pattern first, so a line read that used it as scratch space
  // would show.
  const std::string before = fill_io_buf(slot, io_buf_size);
  ASSERT_TRUE(send_from_peer("abc\n"));
  uint8_t line[8];
  ASSERT_EQ(socket_read_string(slot, line, sizeof line), 0);
  EXPECT_EQ(io_buf_text(slot, io_buf_size), before);
}

using line_write_test = slot_pair_test;

// One text with the code its write must return and the exact bytes the peer must get, which are
// none when the text is refused.
struct line_write_case {
  const char* behaviour;
  std::string text;
  uint16_t result;
  std::string wire;
};

TEST_F(line_write_test, sends_text_and_newline_or_refuses_it_whole) {
  // The newline needs one byte of the buffer, so this is the longest text that can be sent.
  const std::string fits(io_buf_size - 1, 'y');
  const line_write_case cases[] = {
      {"empty text is one newline", "", 0, "\n"},
      {"plain text", "OK", 0, "OK\n"},
      {"newline inside goes out unchanged", "two\nlines", 0, "two\nlines\n"},
      {"10239 characters fill the buffer", fits, 0, fits + "\n"},
      {"10240 characters are refused", fits + "y", write_too_large, ""},
  };
  for (const line_write_case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    ASSERT_TRUE(connect_fresh_pair());
    // The pattern stands in the buffer before the write, so the check below can tell whether a
    // refused text was partly copied in.
    const std::string before = fill_io_buf(slot, io_buf_size);
    EXPECT_EQ(socket_write_string(slot, reinterpret_cast<const uint8_t*>(c.text.c_str())),
              c.result);
    // For the refused text this asks for 0 bytes and returns at once; the next check is what shows
    // that nothing was sent.
    EXPECT_EQ(receive_at_peer(c.wire.size()), c.wire);
    EXPECT_FALSE(peer_has_input());
    // Only a refusal has to leave the buffer alone, so the successful cases are not checked for
    // it.
    if (c.result == write_too_large) {
      EXPECT_EQ(io_buf_text(slot, io_buf_size), before);
    }
  }
}

using int64_test = slot_pair_test;

// A value and its eight bytes on the wire, used in both directions so that writing and reading are
// held to the same format.
struct int64_wire_case {
  int64_t value;
  std::string wire;  // most significant byte first
};

// The third value has eight different bytes, so any swapped order shows; -2 and the two limits
// cover the sign bit. The explicit length of 8 keeps the zero bytes, at which a plain literal
// would end.
const int64_wire_case int64_cases[] = {
    {1, std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8)},
    {-2, std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE", 8)},
    {0x0102030405060708, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
    {INT64_MIN, std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8)},
    {INT64_MAX, std::string("\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8)},
};

TEST_F(int64_test, write_sends_most_significant_byte_first) {
  for (const int64_wire_case& c : int64_cases) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(socket_write_int64(slot, c.value), 0);
    EXPECT_EQ(receive_at_peer(8), c.wire);
  }
  // All values share one pair, so a single check at the end finds surplus bytes from the last
  // write; earlier ones would already have shifted the next comparison.
  EXPECT_FALSE(peer_has_input());
}

TEST_F(int64_test, read_turns_the_bytes_back_into_the_value) {
  for (const int64_wire_case& c : int64_cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(send_from_peer(c.wire));
    int64_t value = 0;
    ASSERT_EQ(socket_read_int64(slot, &value), 0);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(int64_test, stream_end_mid_value_gives_1_and_leaves_out_untouched) {
  // Covers an end before the value, one partway through, and one a single byte short.
  for (const size_t bytes_sent : {0, 3, 7}) {
    SCOPED_TRACE(bytes_sent);
    ASSERT_TRUE(connect_fresh_pair());
    ASSERT_TRUE(send_from_peer(std::string(bytes_sent, '\x11')));
    close_peer();
    // Neither 0 nor a value that the 0x11 bytes could form, so a partial write to the destination
    // would show.
    int64_t value = 42;
    errno = EINVAL;
    EXPECT_EQ(socket_read_int64(slot, &value), int64_read_failed);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(value, 42);
  }
}

TEST_F(int64_test, int64_read_fails_on_a_failed_receive) {
  sockets[slot].conn_fd = closed_descriptor();
  int64_t value = 42;
  EXPECT_EQ(socket_read_int64(slot, &value), int64_read_failed);
  // The return code is the same as for an ended stream; errno tells them apart, as it keeps the
  // receive's error here and is 0 there.
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(value, 42);
}

// Runs write in a child process with the default broken-pipe action and ends
// the child with the write's code: a send without MSG_NOSIGNAL would kill the
// child by the signal instead.
template <typename write_call>
void exit_with_code_of(write_call write) {
  // Set explicitly, because a child that inherited an ignored SIGPIPE would pass even if the send
  // raised the signal.
  signal(SIGPIPE, SIG_DFL);
  // _exit skips the exit handlers and static destructors copied from the test process. An exit
  // status holds 8 bits, which is enough for these codes.
  _exit(write());
}

bool exited_with_broken_connection(int status) {
  // A child killed by SIGPIPE did not exit normally, so WIFEXITED rejects it. After a reset either
  // error is accepted, as both mean that the connection is gone.
  return WIFEXITED(status) && (WEXITSTATUS(status) == EPIPE || WEXITSTATUS(status) == ECONNRESET);
}

using broken_pipe_test = slot_pair_test;

TEST_F(broken_pipe_test, writes_to_a_closed_peer_fail_without_a_signal) {
  close_peer();
  fill_io_buf(slot, 16);
  // EXPECT_EXIT runs its statement in a child process, so each of the three writes starts from the
  // parent's unchanged slot.
  EXPECT_EXIT(exit_with_code_of([] { return exe_swrite(slot, 16); }),
              testing::ExitedWithCode(EPIPE), "");
  EXPECT_EXIT(exit_with_code_of(
                  [] { return socket_write_string(slot, reinterpret_cast<const uint8_t*>("x")); }),
              testing::ExitedWithCode(EPIPE), "");
  EXPECT_EXIT(exit_with_code_of([] { return socket_write_int64(slot, 7); }),
              testing::ExitedWithCode(EPIPE), "");
}

TEST(broken_connection, write_to_a_reset_tcp_peer_fails_without_a_signal) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, so the system picks a free one at bind; getsockname then puts it into
  // address for the connect.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  // The listener's backlog completes the connection before accept is called, so one thread can
  // play both sides.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int served = accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);

  // Closing with a zero linger time resets the connection.
  const linger reset_on_close{1, 0};
  ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close), 0);
  close(client);
  pollfd reset_seen{served, POLLIN, 0};
  // Waits until the reset has reached the served end; a write made before that could still
  // succeed.
  ASSERT_EQ(poll(&reset_seen, 1, 3000), 1);

  constexpr int slot = 7;
  sockets[slot].conn_fd = static_cast<int16_t>(served);
  EXPECT_EXIT(exit_with_code_of([] { return exe_swrite(slot, 16); }), exited_with_broken_connection,
              "");
  // The slot is freed before its descriptor is closed, so it never names a closed one.
  sockets[slot].conn_fd = free_slot_fd;
  close(served);
  close(listener);
}

using transfer_report_test = slot_pair_test;

TEST_F(transfer_report_test, primitives_print_nothing_when_they_fail) {
  close_peer();
  // The capture starts after the peer is closed and covers only the four calls under test.
  descriptor_capture printed{STDOUT_FILENO, STDERR_FILENO};
  uint8_t line[8];
  const int16_t line_result = socket_read_string(slot, line, sizeof line);
  const uint8_t block_result = exe_sread(slot, 4);
  const uint8_t write_result = exe_swrite(slot, 4);
  const uint8_t oversized_result = exe_sread(slot, -1);
  // The codes are checked only after the capture has finished, so a failed expectation's own
  // message cannot end up in the captured text.
  EXPECT_EQ(printed.finish(), "");
  EXPECT_EQ(line_result, line_read_failed);
  EXPECT_EQ(block_result, stream_ended);
  EXPECT_NE(write_result, 0);
  EXPECT_EQ(oversized_result, read_too_large);
}

// The slot's time-out state and errno going in, and the exact text expected on standard output and
// standard error.
struct report_case {
  time_out expired;
  int error;
  const char* message;
  const char* out;
  const char* err;
};

TEST(transfer_report, reports_the_time_out_or_in_perror_form_with_closed_stream_for_errno_0) {
  constexpr int16_t slot = 4;
  // A time-out is reported on standard output with the slot number and without the caller's
  // message. Everything else goes to standard error as message, colon and reason, where an empty
  // message drops the colon too. EAGAIN with no time-out recorded is printed like any other error,
  // so the slot's state decides and not errno.
  const report_case cases[] = {
      {time_out::none, 0, "read command string", "",
       "read command string: connection closed by peer\n"},
      {time_out::none, EMSGSIZE, "read command string", "",
       "read command string: Message too long\n"},
      {time_out::none, EPIPE, "write", "", "write: Broken pipe\n"},
      {time_out::none, 0, "", "", "connection closed by peer\n"},
      {time_out::none, EAGAIN, "write", "", "write: Resource temporarily unavailable\n"},
      {time_out::idle, EAGAIN, "read command string",
       "socket_conn_handler: 4 idle time-out, connection closed\n", ""},
      {time_out::command, EAGAIN, "read command string: string name",
       "socket_conn_handler: 4 command time-out, connection closed\n", ""},
      {time_out::send, EAGAIN, "write command string: string",
       "socket_conn_handler: 4 send time-out, connection closed\n", ""},
  };
  for (const report_case& c : cases) {
    SCOPED_TRACE(c.message);
    sockets[slot].expired = c.expired;
    descriptor_capture out{STDOUT_FILENO};
    descriptor_capture err{STDERR_FILENO};
    // Set last before the call, because starting the captures may itself change errno.
    errno = c.error;
    report_transfer_failure(slot, c.message);
    EXPECT_EQ(err.finish(), c.err);
    EXPECT_EQ(out.finish(), c.out);
  }
  // The slots are shared by the whole test process, so the last case's time-out must not stay
  // behind for a later test.
  sockets[slot].expired = time_out::none;
}

}  // namespace quarn
