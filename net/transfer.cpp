#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>

#include "console/console.h"
#include "net/net.h"

namespace quarn {

namespace {

constexpr int int64_wire_size = 8;
constexpr uint8_t line_end = '\n';

using transfer_call = ssize_t (*)(int fd, uint8_t* data, size_t count);

ssize_t receive_call(int fd, uint8_t* data, size_t count) {
  return recv(fd, data, count, MSG_NOSIGNAL);
}

ssize_t send_call(int fd, uint8_t* data, size_t count) {
  return send(fd, data, count, MSG_NOSIGNAL);
}

// One call of call for up to count bytes at data; the number moved. 0 when
// the call fails, with errno holding its error, or moves nothing (for a
// receive: the peer closed its side), with errno set to 0.
size_t transfer_some(int fd, uint8_t* data, size_t count, transfer_call call) {
  const ssize_t moved = call(fd, data, count);
  if (moved < 0) return 0;
  if (moved == 0) errno = 0;
  return static_cast<size_t>(moved);
}

// Moves data[0..count-1] through call, continuing short transfers from where
// they stopped. True when every byte has moved; false at the first call that
// moves nothing, with errno as transfer_some leaves it. A failed call is never
// repeated.
bool transfer_all(int fd, uint8_t* data, size_t count, transfer_call call) {
  for (size_t position = 0; position < count;) {
    const size_t moved = transfer_some(fd, data + position, count - position, call);
    if (moved == 0) return false;
    position += moved;
  }
  return true;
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
  const size_t received = transfer_some(s.conn_fd, s.read_ahead, read_ahead_size, receive_call);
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
  return transfer_all(s.conn_fd, s.io_buf + from_buffer, count - from_buffer, receive_call);
}

// A count of 0 makes no call.
uint8_t send_block(int slot, int count) {
  socket_slot& s = sockets[slot];
  return transfer_all(s.conn_fd, s.io_buf, static_cast<size_t>(count), send_call) ? 0
                                                                                  : failure_code();
}

}  // namespace

uint8_t exe_sread(int slot, int n) {
  if (exceeds_transfer_limit(n)) return read_too_large;
  return read_into_io_buf(slot, static_cast<size_t>(n)) ? 0 : failure_code();
}

uint8_t exe_swrite(int slot, int n) {
  if (exceeds_transfer_limit(n)) return write_too_large;
  return send_block(slot, n);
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
  uint8_t* buffer = sockets[slot].io_buf;
  memcpy(buffer, text, length);
  buffer[length] = line_end;
  return exe_swrite(slot, static_cast<int>(length + 1));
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
  return send_block(slot, int64_wire_size);
}

bool is_idle_timeout(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

void report_transfer_failure(const char* message) {
  if (errno != 0 && !is_idle_timeout(errno)) {
    console_perror(message);
    return;
  }
  const char* reason = errno == 0 ? "connection closed by peer" : "idle time-out";
  if (message != nullptr && message[0] != '\0') {
    console_print(console_stream::err, "%s: %s\n", message, reason);
  } else {
    console_print(console_stream::err, "%s\n", reason);
  }
}

}  // namespace quarn
