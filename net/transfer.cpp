// The transfer primitives of an owned slot: the reads through its read-ahead
// buffer, the writes queued in its reply buffer, the time limits, and the
// console line of a failed transfer. It touches only the caller's own slot and
// its socket, and the console; it takes no lock.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <climits>

#include "console/console.h"
#include "net/net.h"

namespace quarn {

namespace {

constexpr int int64_wire_size = 8;
constexpr uint8_t line_end = '\n';

using transfer_call = ssize_t (*)(socket_slot& s, uint8_t* data, size_t count);

int64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

bool has_time_limit(const socket_slot& s) {
  return s.time_limit_ms > 0;
}

// Waits until the socket is ready for events or the deadline (monotonic
// milliseconds) passes. False with errno EAGAIN when it passed, with errno of
// poll when that failed.
bool wait_until(const socket_slot& s, short events, int64_t deadline) {
  for (int64_t now = now_ms(); now < deadline; now = now_ms()) {
    pollfd ready{s.conn_fd, events, 0};
    const int result =
        poll(&ready, 1, static_cast<int>(std::min<int64_t>(deadline - now, INT_MAX)));
    if (result > 0) return true;
    if (result < 0 && errno != EINTR) return false;
  }
  errno = EAGAIN;
  return false;
}

bool would_block() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// With a time limit the send does not block inside the system: it waits for
// room itself, up to the limit after the call began, which follows the last
// send that moved bytes.
ssize_t send_call(socket_slot& s, uint8_t* data, size_t count) {
  if (!has_time_limit(s)) return send(s.conn_fd, data, count, MSG_NOSIGNAL);
  const int64_t deadline = now_ms() + s.time_limit_ms;
  for (;;) {
    const ssize_t moved = send(s.conn_fd, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (moved >= 0 || !would_block()) return moved;
    if (!wait_until(s, POLLOUT, deadline)) {
      if (would_block()) s.expired = time_out::send;
      return -1;
    }
  }
}

// Waits for a byte to receive, up to the limit after the start of a command
// that has begun, else up to the limit from now.
bool wait_for_input(socket_slot& s) {
  const int64_t deadline =
      s.command_begun ? s.command_start_ms + s.time_limit_ms : now_ms() + s.time_limit_ms;
  if (wait_until(s, POLLIN, deadline)) return true;
  if (would_block()) s.expired = s.command_begun ? time_out::command : time_out::idle;
  return false;
}

// One call of call for up to count bytes at data; the number moved. 0 when
// the call fails, with errno holding its error, or moves nothing (for a
// receive: the peer closed its side), with errno set to 0.
size_t transfer_some(socket_slot& s, uint8_t* data, size_t count, transfer_call call) {
  const ssize_t moved = call(s, data, count);
  if (moved < 0) return 0;
  if (moved == 0) errno = 0;
  return static_cast<size_t>(moved);
}

// Moves data[0..count-1] through call, continuing short transfers from where
// they stopped. True when every byte has moved; false at the first call that
// moves nothing, with errno as transfer_some leaves it. A failed call is never
// repeated.
bool transfer_all(socket_slot& s, uint8_t* data, size_t count, transfer_call call) {
  for (size_t position = 0; position < count;) {
    const size_t moved = transfer_some(s, data + position, count - position, call);
    if (moved == 0) return false;
    position += moved;
  }
  return true;
}

// Sends the queued replies and empties the queue, whether or not they all
// went: a failed send is not repeated.
bool send_queue(socket_slot& s) {
  console_hand_over_lines();
  const bool sent = transfer_all(s, s.reply_buffer, s.reply_end, send_call);
  s.reply_end = 0;
  return sent;
}

// Every receive sends the queued replies first: the peer may wait for them
// before it sends what this receive waits for.
ssize_t receive_call(socket_slot& s, uint8_t* data, size_t count) {
  if (s.reply_end > 0 && !send_queue(s)) return -1;
  console_hand_over_lines();
  if (!has_time_limit(s)) return recv(s.conn_fd, data, count, MSG_NOSIGNAL);
  if (!wait_for_input(s)) return -1;
  const ssize_t received = recv(s.conn_fd, data, count, MSG_NOSIGNAL);
  if (received > 0 && !s.command_begun) {
    s.command_begun = true;
    s.command_start_ms = now_ms();
  }
  return received;
}

// The code of a transfer that transfer_all reported as failed: the low byte of
// errno, or stream_ended when the stream ended.
uint8_t failure_code() {
  return errno == 0 ? stream_ended : static_cast<uint8_t>(errno);
}

// A negative count compares as a huge unsigned one and is refused with it.
bool exceeds_transfer_limit(int count) {
  return static_cast<unsigned>(count) > static_cast<unsigned>(io_buf_size);
}

size_t buffered_count(const socket_slot& s) {
  return s.read_end - s.read_start;
}

// Fills the empty read-ahead buffer with one receive of as much as fits.
// False, with errno as transfer_some leaves it, when nothing arrives.
bool refill_read_ahead(socket_slot& s) {
  const size_t received = transfer_some(s, s.read_ahead, read_ahead_size, receive_call);
  s.read_start = 0;
  s.read_end = received;
  return received > 0;
}

// Moves the first count buffered bytes to data and drops them from the buffer.
void take_buffered(socket_slot& s, uint8_t* data, size_t count) {
  memcpy(data, s.read_ahead + s.read_start, count);
  s.read_start += count;
}

// Places count bytes into io_buf: the buffered ones first, then the rest
// received straight into io_buf, so nothing beyond them is taken from the
// connection.
bool read_into_io_buf(int slot, size_t count) {
  socket_slot& s = sockets[slot];
  const size_t from_buffer = std::min(count, buffered_count(s));
  take_buffered(s, s.io_buf, from_buffer);
  return transfer_all(s, s.io_buf + from_buffer, count - from_buffer, receive_call);
}

// Room for count more bytes at the end of the queue, sending what it holds
// first when they would not fit; null when that send fails. REQUIRES: count
// is at most reply_buffer_size.
uint8_t* reserve_queue(socket_slot& s, size_t count) {
  if (s.reply_end + count > reply_buffer_size && !send_queue(s)) return nullptr;
  return s.reply_buffer + s.reply_end;
}

// Adds the count bytes just placed at the end of the queue, and sends the
// queue unless a further command may be waiting in the read-ahead buffer.
uint8_t commit_queue(socket_slot& s, size_t count) {
  s.reply_end += count;
  if (buffered_count(s) > 0) return 0;
  return send_queue(s) ? 0 : failure_code();
}

uint8_t queue_bytes(socket_slot& s, const uint8_t* data, size_t count) {
  uint8_t* end = reserve_queue(s, count);
  if (end == nullptr) return failure_code();
  memcpy(end, data, count);
  return commit_queue(s, count);
}

}  // namespace

uint8_t exe_sread(int slot, int n) {
  if (exceeds_transfer_limit(n)) return read_too_large;
  return read_into_io_buf(slot, static_cast<size_t>(n)) ? 0 : failure_code();
}

uint8_t exe_swrite(int slot, int n) {
  if (exceeds_transfer_limit(n)) return write_too_large;
  if (n == 0) return 0;
  return queue_bytes(sockets[slot], sockets[slot].io_buf, static_cast<size_t>(n));
}

// Each pass looks at the buffered bytes for the newline, but at no more of
// them than one beyond what still fits: a line that does not fit takes exactly
// size bytes from the connection, its last one dropped, whatever was buffered.
int16_t socket_read_string(int16_t slot, uint8_t* destination, int64_t size) {
  socket_slot& s = sockets[slot];
  size_t stored = 0;
  const size_t fits = static_cast<size_t>(size - 1);
  for (;;) {
    if (buffered_count(s) == 0 && !refill_read_ahead(s)) return line_read_failed;
    const size_t room = fits - stored;
    const size_t looked_at = std::min(buffered_count(s), room + 1);
    const uint8_t* start = s.read_ahead + s.read_start;
    const void* newline = memchr(start, line_end, looked_at);
    if (newline != nullptr) {
      const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(newline) - start);
      take_buffered(s, destination + stored, length);
      destination[stored + length] = '\0';
      ++s.read_start;
      return 0;
    }
    if (looked_at > room) {
      take_buffered(s, destination + stored, room);
      ++s.read_start;
      errno = EMSGSIZE;
      return line_read_failed;
    }
    take_buffered(s, destination + stored, looked_at);
    stored += looked_at;
  }
}

uint16_t socket_write_string(int16_t slot, const uint8_t* text) {
  // strnlen stops at the limit, so an unterminated text is refused unread.
  const size_t length = strnlen(reinterpret_cast<const char*>(text), io_buf_size);
  if (length + 1 > static_cast<size_t>(io_buf_size)) return write_too_large;
  socket_slot& s = sockets[slot];
  uint8_t* end = reserve_queue(s, length + 1);
  if (end == nullptr) return failure_code();
  memcpy(end, text, length);
  end[length] = line_end;
  return commit_queue(s, length + 1);
}

uint16_t socket_read_int64(int16_t slot, int64_t* out) {
  if (!read_into_io_buf(slot, int64_wire_size)) return int64_read_failed;
  uint64_t value = 0;
  for (int index = 0; index < int64_wire_size; ++index) {
    value = (value << 8) | sockets[slot].io_buf[index];
  }
  *out = static_cast<int64_t>(value);
  return 0;
}

uint16_t socket_write_int64(int16_t slot, int64_t value) {
  uint64_t bits = static_cast<uint64_t>(value);
  for (int index = int64_wire_size - 1; index >= 0; --index) {
    sockets[slot].io_buf[index] = static_cast<uint8_t>(bits & 0xff);
    bits >>= 8;
  }
  return queue_bytes(sockets[slot], sockets[slot].io_buf, int64_wire_size);
}

uint8_t send_queued_replies(int16_t slot) {
  return send_queue(sockets[slot]) ? 0 : failure_code();
}

std::string_view buffered_input(int16_t slot) {
  const socket_slot& s = sockets[slot];
  return {reinterpret_cast<const char*>(s.read_ahead + s.read_start), buffered_count(s)};
}

void drop_buffered_input(int16_t slot, size_t count) {
  sockets[slot].read_start += count;
}

size_t reply_room(int16_t slot) {
  return reply_buffer_size - sockets[slot].reply_end;
}

void begin_command(int16_t slot) {
  socket_slot& s = sockets[slot];
  s.command_begun = has_time_limit(s) && buffered_count(s) > 0;
  if (s.command_begun) s.command_start_ms = now_ms();
}

time_out slot_time_out(int16_t slot) {
  return sockets[slot].expired;
}

void report_transfer_failure(int16_t slot, const char* message) {
  static constexpr const char* time_out_names[] = {"", "idle", "command", "send"};
  const time_out expired = slot_time_out(slot);
  if (expired != time_out::none) {
    console_print(console_stream::out, "socket_conn_handler: %i %s time-out, connection closed\n",
                  slot, time_out_names[static_cast<int>(expired)]);
    return;
  }
  if (errno != 0) {
    console_perror(message);
    return;
  }
  const char* reason = "connection closed by peer";
  if (message != nullptr && message[0] != '\0') {
    console_print(console_stream::err, "%s: %s\n", message, reason);
  } else {
    console_print(console_stream::err, "%s\n", reason);
  }
}

}  // namespace quarn
