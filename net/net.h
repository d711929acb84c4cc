// Connection slots and the primitives that move bytes through them.
//
// The ten slots of sockets are the only connections the server serves. A slot
// is free or owned by exactly one live connection; the listener claims slots
// and each connection thread releases its own, both under data_mutex. While a
// slot is owned, its conn_fd, io_buf and read-ahead buffer belong to the
// owning thread alone, so the transfer primitives take no lock.
//
// The reads take their bytes from the slot's read-ahead buffer first. The line
// read fills that buffer with one receive of as much as fits, and only when it
// is empty; bytes received after a newline stay there for the next read of
// the same connection, so every read begins exactly where the one before it
// stopped and commands sent in one burst are served in the order sent. The
// block and 64-bit reads receive what the buffer does not hold straight into
// io_buf, exactly as many bytes as they still need.
//
// The writes queue their bytes in the slot's reply buffer behind the replies
// already there, and send the buffer at once unless the read-ahead buffer
// still holds bytes not yet read: while it does, the next command's lines may
// already be there, and its reply can leave with this one. The queued bytes
// are sent before any receive on the slot (so no reply waits while the
// connection waits for its peer), when the next write would not fit, and by
// send_queued_replies, which the owner calls before its connection ends. A
// failed send drops every byte queued with it and is answered by whichever
// primitive sent them: a write, or the read that sends them before it
// receives. Before each send and each receive the calling thread also hands
// over the console lines it has gathered (console_gather_lines), so that they
// never wait with it for the peer.
//
// A slot claimed with a time limit of N seconds bounds how long its peer may
// keep it: a receive waits at most N seconds for the first byte of a command,
// and no longer than N seconds after the command began for the rest of it
// (its command line and every line or value it needs; the owner says where a
// command begins with begin_command); a send that moves no byte for N
// seconds fails. A transfer ended this way fails with EAGAIN, and slot_time_out tells which limit
// ended it. A command begins when its first byte arrives, or when begin_command finds it already
// received, so the time the server itself spends on the commands before it is not held against it.
//
// Every function here that takes a slot requires the caller's own slot: a
// number from 0 to 9 that the calling thread owns (for unclaim_slot, that the
// listener has just claimed). The number is not checked; it indexes sockets
// directly, so any other value touches another connection's buffers or memory
// outside the table.
//
// Transfer primitives never print and never retry. They answer 0 for success,
// the low byte of errno for a failed send or receive, 252/253 for an oversized
// write/read, 254 when a block read meets the end of the stream, -3 for a
// failed line read and 1 for a failed 64-bit read. After a failure that was the
// end of the stream (the peer closed its side) errno is 0; after a line too
// long for its destination errno is EMSGSIZE.
#ifndef QUARN_NET_NET_H
#define QUARN_NET_NET_H

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "sync/sync.h"

namespace quarn {

constexpr int slot_count = 10;
constexpr int io_buf_size = 10240;  // the transfer limit
constexpr size_t read_ahead_size = 16384;
constexpr size_t reply_buffer_size = 16384;
constexpr int16_t free_slot_fd = -1;

// Which time limit ended a slot's last failed transfer.
enum class time_out : uint8_t {
  none,
  idle,     // no byte of a new command arrived within the limit
  command,  // the command was not all there within the limit of its start
  send,     // a send moved nothing within the limit
};

// Result codes of the transfer primitives besides 0 and the error byte.
constexpr uint8_t write_too_large = 252;
constexpr uint8_t read_too_large = 253;
constexpr uint8_t stream_ended = 254;
constexpr int16_t line_read_failed = -3;
constexpr uint16_t int64_read_failed = 1;

struct socket_slot {
  int16_t conn_fd = free_slot_fd;  // free_slot_fd while the slot is free
  uint8_t io_buf[io_buf_size];
  // Received and not yet read: read_ahead[read_start..read_end-1].
  size_t read_start = 0;
  size_t read_end = 0;
  uint8_t read_ahead[read_ahead_size];
  // Queued and not yet sent: reply_buffer[0..reply_end-1].
  size_t reply_end = 0;
  uint8_t reply_buffer[reply_buffer_size];
  // 0: no time limit. Otherwise the limit in milliseconds and, once the
  // current command has begun, the monotonic time at which it began.
  int64_t time_limit_ms = 0;
  bool command_begun = false;
  int64_t command_start_ms = 0;
  time_out expired = time_out::none;
};

// The ten slots, all free at start, alive for the whole process; indexed by
// slot number under the ownership rules above.
extern socket_slot sockets[slot_count];

// Claims the lowest free slot for fd, empties its read-ahead and reply
// buffers and returns its number, or -1 when all ten are owned (nothing
// changes then), so no byte of an earlier connection reaches the new one or
// its peer. time_limit_seconds above 0 sets the slot's time limit (see
// above); 0 or less sets none. REQUIRES: fd is an open descriptor.
[[nodiscard]] int claim_slot(int16_t fd, int64_t time_limit_seconds = 0) QUARN_REQUIRES(data_mutex);
// Marks an owned slot free without closing its descriptor (for a connection
// whose thread never started; its opener closes it).
void unclaim_slot(int slot) QUARN_REQUIRES(data_mutex);
// Ends the receiving side of every owned slot's connection (shutdown with
// SHUT_RD), so that a receive waiting there returns, and every later one,
// as at the end of the stream. For the end of the process: the descriptors
// stay open and owned.
void stop_receiving_on_every_slot() QUARN_REQUIRES(data_mutex);
// Closes the slot's descriptor and marks it free, in one step.
void free_slot(int16_t slot) QUARN_REQUIRES(data_mutex);
// Takes data_mutex and frees the slot under it. Called once by the owning
// thread as its last use of the slot.
void release_slot(int16_t slot) QUARN_EXCLUDES(data_mutex);

// Places exactly n bytes into io_buf: the buffered ones first, then the rest
// received. 0, 253 (n negative or above the limit, nothing taken), 254 (stream
// ended early) or the error byte.
[[nodiscard]] uint8_t exe_sread(int slot, int n);
// Sends io_buf[0..n-1], placed there by the caller, or queues it as above.
// 0, 252 (n negative or above the limit, nothing sent or queued) or the error
// byte. A count of 0 moves nothing and gives 0 for both block primitives.
[[nodiscard]] uint8_t exe_swrite(int slot, int n);
// Reads one newline-terminated line into destination as a NUL-terminated text
// of at most size - 1 characters; the newline is not stored, every other byte
// is. io_buf is left untouched. 0, or -3 on a failed receive, the end of the
// stream, or a line that does not fit: then size bytes of it are taken (the
// last dropped) and the rest stays for the next read. After -3 the
// destination holds no usable text. REQUIRES: size is at least 1.
[[nodiscard]] int16_t socket_read_string(int16_t slot, uint8_t* destination, int64_t size);
// Sends or queues text and a newline. 0, 252 (text of 10240 characters or
// more, nothing sent; at most 10240 bytes of text are looked at) or the error
// byte.
[[nodiscard]] uint16_t socket_write_string(int16_t slot, const uint8_t* text);
// Reads 8 bytes, most significant first, into *out, staging them in
// io_buf[0..7] as the block read does. 0, or 1 with *out untouched.
[[nodiscard]] uint16_t socket_read_int64(int16_t slot, int64_t* out);
// Sends or queues value as 8 bytes, most significant first. 0 or the error
// byte.
[[nodiscard]] uint16_t socket_write_int64(int16_t slot, int64_t value);
// Sends every queued byte. 0 (also when none is queued) or the error byte.
[[nodiscard]] uint8_t send_queued_replies(int16_t slot);

// The bytes the slot's read-ahead buffer holds and no read has taken yet, in
// the order the next reads take them; valid until the next read or write on
// the slot. Receives nothing.
[[nodiscard]] std::string_view buffered_input(int16_t slot);
// Takes the first count bytes of buffered_input(slot) as read, without
// copying them. REQUIRES: count is at most their number.
void drop_buffered_input(int16_t slot, size_t count);
// How many more bytes the slot's reply queue takes before a write has to
// send what it holds to make room.
[[nodiscard]] size_t reply_room(int16_t slot);

// Marks the next byte read from slot as the first byte of a command, for the
// slot's time limit; without a limit it does nothing that can be seen.
void begin_command(int16_t slot);
// The time limit that ended the slot's last failed transfer, or none.
[[nodiscard]] time_out slot_time_out(int16_t slot);

// Reverse the 8 bytes of their argument: host to network order and back.
int64_t htonq(int64_t value);
int64_t ntohq(int64_t value);
double htond(double value);
double ntohd(double value);

// The length of text when it is 1 to limit characters, else 0. Reads at most
// text[0..limit].
[[nodiscard]] int64_t strlen_safe(const char* text, int limit);

// Reports a failed transfer of slot through the console. When a time limit
// ended it, the line "socket_conn_handler: N idle time-out, connection
// closed" (N the slot; "command time-out" or "send time-out" for the other
// limits) on standard output. Otherwise, on standard error, as
// perror(message) does: the message, ": " and the reason, or the reason alone
// for an empty message; when errno is 0 (the peer closed the stream) the
// reason reads "connection closed by peer". Call it right after the failed
// primitive, before errno changes.
void report_transfer_failure(int16_t slot, const char* message);

}  // namespace quarn

#endif
