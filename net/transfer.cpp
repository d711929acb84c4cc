#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "net/net.h"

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

// Moves io_buf[0..count-1] of the slot through call, continuing short
// transfers from where they stopped. True when every byte has moved. False at
// the first call that fails, with errno holding its error, or that moves
// nothing (for a receive: the peer closed its side), with errno set to 0. A
// failed call is never repeated.
bool transfer_all(int slot, size_t count, transfer_call call) {
  socket_slot& target = sockets[slot];
  size_t position = 0;
  while (position < count) {
    const ssize_t moved = call(target.conn_fd, target.io_buf + position, count - position);
    if (moved < 0) return false;
    if (moved == 0) {
      errno = 0;
      return false;
    }
    position += static_cast<size_t>(moved);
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

// A count of 0 makes no call.
uint8_t transfer_block(int slot, int count, transfer_call call) {
  return transfer_all(slot, static_cast<size_t>(count), call) ? 0 : failure_code();
}

}  // namespace

uint8_t exe_sread(int slot, int n) {
  if (exceeds_transfer_limit(n)) return read_too_large;
  return transfer_block(slot, n, receive_call);
}

uint8_t exe_swrite(int slot, int n) {
  if (exceeds_transfer_limit(n)) return write_too_large;
  return transfer_block(slot, n, send_call);
}

// One byte per receive keeps every byte after the newline in the connection,
// so the next read starts exactly at the next line.
int16_t socket_read_string(int16_t slot, uint8_t* destination, int64_t size) {
  const uint8_t& received = sockets[slot].io_buf[0];
  for (int64_t count = 0;; ++count) {
    if (!transfer_all(slot, 1, receive_call)) return line_read_failed;
    if (received == line_end) {
      destination[count] = '\0';
      return 0;
    }
    if (count >= size - 1) {
      errno = EMSGSIZE;
      return line_read_failed;
    }
    destination[count] = received;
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
  if (!transfer_all(slot, int64_wire_size, receive_call)) return int64_read_failed;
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
  return transfer_block(slot, int64_wire_size, send_call);
}

void report_transfer_failure(const char* message) {
  if (errno != 0) {
    perror(message);
    return;
  }
  if (message != nullptr && message[0] != '\0') {
    fprintf(stderr, "%s: connection closed by peer\n", message);
  } else {
    fputs("connection closed by peer\n", stderr);
  }
}
