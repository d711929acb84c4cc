// The console queue: a ring of whole lines under the queue's own lock, each
// thread's gathered lines, and the one writer thread that writes the ring to
// descriptors 1 and 2. It touches only the queue, the gatherings and those two
// descriptors, and takes no lock but the queue's.
#include "console/console.h"

#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <new>
#include <thread>

#include "sync/sync.h"

namespace quarn {

namespace {

// A queued line: a header giving its descriptor and length, then its bytes.
// Headers and texts may wrap around the end of the ring.
struct line_header {
  uint32_t length;
  uint8_t fd;
};

// How many queued bytes the writer takes out per round; at least one line of
// the longest length always fits.
constexpr size_t batch_bytes = 64 << 10;
static_assert(batch_bytes >= sizeof(line_header) + console_line_limit);
// How long the writer lets lines gather after the first one arrives, so that
// a busy server wakes it about once a millisecond instead of once per line.
constexpr auto gather_time = std::chrono::milliseconds(1);
// How long a write to a descriptor that another process made non-blocking
// waits for room before it tries again.
constexpr int full_descriptor_wait_ms = 1000;

// The queue. Positions count bytes handed over since the start, so that they
// never wrap; a position's place in the ring is the position modulo its size.
// Every member but the condition variables is guarded by mutex.
struct console_queue {
  quarn::mutex mutex;
  std::condition_variable_any work;
  std::condition_variable_any written_up_to;
  bool started QUARN_GUARDED_BY(mutex) = false;
  uint64_t head QUARN_GUARDED_BY(mutex) = 0;     // first byte not yet taken by the writer
  uint64_t tail QUARN_GUARDED_BY(mutex) = 0;     // one past the last byte handed over
  uint64_t written QUARN_GUARDED_BY(mutex) = 0;  // every byte before it written or dropped
  uint64_t dropped QUARN_GUARDED_BY(mutex) = 0;  // lines dropped since the last drop line
  // Callers of console_write_waiting waiting for room.
  int must_write_waiting QUARN_GUARDED_BY(mutex) = 0;
  bool closed QUARN_GUARDED_BY(mutex) = false;          // the last line has been handed over
  bool writer_waiting QUARN_GUARDED_BY(mutex) = false;  // the writer waits for work
  // console_queue_bytes, allocated by console_start.
  char* ring QUARN_GUARDED_BY(mutex) QUARN_PT_GUARDED_BY(mutex) = nullptr;
};

// The lines one thread gathers (console_gather_lines), all for one
// descriptor. busy is held by the owner while it adds or hands over, and by
// the writer of the last line while it hands over what every thread holds;
// neither holds it for more than a copy and a hand-over.
struct gathered_lines {
  std::atomic<bool> owned{false};
  std::atomic<bool> busy{false};
  int fd = -1;
  size_t length = 0;
  uint64_t count = 0;
  char text[console_line_limit];
};

// More than the connection threads and the few others that could gather.
constexpr int most_gathering_threads = 16;
// Never destroyed, like the queue.
gathered_lines* const gatherings = new gathered_lines[most_gathering_threads];
thread_local gathered_lines* own_gathering = nullptr;

// Never destroyed: the writer thread waits on it until the process is gone,
// and a condition variable must not be destroyed while a thread waits on it.
console_queue& queue = *new console_queue;

int descriptor_of(console_stream stream) {
  return stream == console_stream::out ? STDOUT_FILENO : STDERR_FILENO;
}

// Writes all of text, or as much as the descriptor takes before it fails;
// what is left is dropped.
void write_fully(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t moved = write(fd, text, length);
    if (moved > 0) {
      text += moved;
      length -= static_cast<size_t>(moved);
    } else if (moved < 0 && errno == EINTR) {
      continue;
    } else if (moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd entry{fd, POLLOUT, 0};
      poll(&entry, 1, full_descriptor_wait_ms);
    } else {
      return;
    }
  }
}

void copy_into_ring(uint64_t position, const void* data, size_t length)
    QUARN_REQUIRES(queue.mutex) {
  const size_t at = position % console_queue_bytes;
  const size_t first = length < console_queue_bytes - at ? length : console_queue_bytes - at;
  memcpy(queue.ring + at, data, first);
  memcpy(queue.ring, static_cast<const char*>(data) + first, length - first);
}

void copy_from_ring(uint64_t position, void* data, size_t length) QUARN_REQUIRES(queue.mutex) {
  const size_t at = position % console_queue_bytes;
  const size_t first = length < console_queue_bytes - at ? length : console_queue_bytes - at;
  memcpy(data, queue.ring + at, first);
  memcpy(static_cast<char*>(data) + first, queue.ring, length - first);
}

bool fits(size_t length) QUARN_REQUIRES(queue.mutex) {
  return queue.tail - queue.head + sizeof(line_header) + length <= console_queue_bytes;
}

// Copies the line in and wakes the writer. REQUIRES: the line fits.
void put(int fd, const char* text, size_t length) QUARN_REQUIRES(queue.mutex) {
  const line_header header{static_cast<uint32_t>(length), static_cast<uint8_t>(fd)};
  copy_into_ring(queue.tail, &header, sizeof header);
  copy_into_ring(queue.tail + sizeof header, text, length);
  queue.tail += sizeof header + length;
  // A writer that is not waiting takes the line in its next round anyway, and
  // a notification costs a lock of the condition variable's own.
  if (queue.writer_waiting) queue.work.notify_one();
}

// Queues text, lines lines, as one record, or counts them as dropped when it
// does not fit or a line that must be written waits for room; false when the
// writer is not running and the caller must write them itself.
bool enqueue(int fd, const char* text, size_t length, uint64_t lines = 1) {
  mutex_lock lock(queue.mutex);
  if (queue.closed) return true;
  if (!queue.started) return false;
  if (queue.must_write_waiting > 0 || !fits(length)) {
    queue.dropped += lines;
    return true;
  }
  put(fd, text, length);
  return true;
}

// A line longer than console_line_limit keeps its first bytes, copied to cut,
// and ends with a newline there, so that the next line never joins it.
const char* cut_to_limit(const char* text, size_t& length, char (&cut)[console_line_limit]) {
  if (length <= console_line_limit) return text;
  memcpy(cut, text, console_line_limit - 1);
  cut[console_line_limit - 1] = '\n';
  length = console_line_limit;
  return cut;
}

void lock_gathering(gathered_lines& g) {
  while (g.busy.exchange(true, std::memory_order_acquire)) __builtin_ia32_pause();
}

void unlock_gathering(gathered_lines& g) {
  g.busy.store(false, std::memory_order_release);
}

// REQUIRES: g is locked.
void hand_over_gathered(gathered_lines& g) {
  if (g.length == 0) return;
  if (!enqueue(g.fd, g.text, g.length, g.count)) write_fully(g.fd, g.text, g.length);
  g.length = 0;
  g.count = 0;
}

// Adds the line to the calling thread's gathered lines, handing those over
// first when they are for the other descriptor or the line does not fit;
// false when the thread does not gather. REQUIRES: length is at most
// console_line_limit.
bool gather(int fd, const char* text, size_t length) {
  gathered_lines* g = own_gathering;
  if (g == nullptr) return false;
  lock_gathering(*g);
  if (g->length > 0 && (g->fd != fd || g->length + length > sizeof g->text)) {
    hand_over_gathered(*g);
  }
  g->fd = fd;
  memcpy(g->text + g->length, text, length);
  g->length += length;
  ++g->count;
  unlock_gathering(*g);
  return true;
}

void hand_over_every_gathering() {
  for (int index = 0; index < most_gathering_threads; ++index) {
    lock_gathering(gatherings[index]);
    hand_over_gathered(gatherings[index]);
    unlock_gathering(gatherings[index]);
  }
}

void hand_over(int fd, const char* text, size_t length) {
  char cut[console_line_limit];
  text = cut_to_limit(text, length, cut);
  if (gather(fd, text, length)) return;
  if (!enqueue(fd, text, length)) write_fully(fd, text, length);
}

// As enqueue, but waits up to timeout_ms for room, while every other line is
// dropped, so that the writer's next rounds make room for this one. A last
// line closes the console in the same hold of the lock.
bool enqueue_waiting(int fd, const char* text, size_t length, int timeout_ms, bool last) {
  mutex_lock lock(queue.mutex);
  if (queue.closed) return true;
  queue.closed = last;
  if (!queue.started) return false;
  ++queue.must_write_waiting;
  const bool room =
      queue.written_up_to.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [length]() QUARN_REQUIRES(queue.mutex) { return fits(length); });
  --queue.must_write_waiting;
  if (room) {
    put(fd, text, length);
  } else {
    ++queue.dropped;
  }
  return true;
}

// One round of the writer: whole lines taken out under the lock, then written
// without it, neighbours for the same descriptor in one call.
struct batch {
  char text[batch_bytes];
  size_t length = 0;
  int fd = -1;
};

// Moves whole lines from the ring into the batch while they fit and go to the
// same descriptor. REQUIRES: the ring is not empty.
void take_lines(batch& taken) QUARN_REQUIRES(queue.mutex) {
  while (queue.head < queue.tail) {
    line_header header;
    copy_from_ring(queue.head, &header, sizeof header);
    const bool same_descriptor = taken.fd == -1 || taken.fd == header.fd;
    if (!same_descriptor || taken.length + header.length > sizeof taken.text) return;
    taken.fd = header.fd;
    copy_from_ring(queue.head + sizeof header, taken.text + taken.length, header.length);
    taken.length += header.length;
    queue.head += sizeof header + header.length;
  }
}

void write_drop_line(uint64_t dropped) {
  char line[64];
  const int length = snprintf(line, sizeof line, "console: %llu lines dropped\n",
                              static_cast<unsigned long long>(dropped));
  write_fully(STDOUT_FILENO, line, static_cast<size_t>(length));
}

[[noreturn]] void* write_lines(void*) {
  batch taken;
  mutex_lock lock(queue.mutex);
  for (;;) {
    queue.writer_waiting = true;
    queue.work.wait(lock, []() QUARN_REQUIRES(queue.mutex) {
      return queue.head < queue.tail || queue.dropped > 0;
    });
    queue.writer_waiting = false;
    lock.unlock();
    std::this_thread::sleep_for(gather_time);
    lock.lock();
    uint64_t dropped = 0;
    taken.length = 0;
    taken.fd = -1;
    if (queue.head < queue.tail) {
      take_lines(taken);
    } else {
      // Nothing follows the last line, not even the count of lines dropped.
      dropped = queue.closed ? 0 : queue.dropped;
      queue.dropped = 0;
    }
    const uint64_t taken_up_to = queue.head;
    lock.unlock();
    if (taken.length > 0) write_fully(taken.fd, taken.text, taken.length);
    if (dropped > 0) write_drop_line(dropped);
    lock.lock();
    queue.written = taken_up_to;
    queue.written_up_to.notify_all();
  }
}

}  // namespace

bool console_start() {
  mutex_lock lock(queue.mutex);
  if (queue.started) return true;
  if (queue.ring == nullptr) queue.ring = new (std::nothrow) char[console_queue_bytes];
  if (queue.ring == nullptr) {
    errno = ENOMEM;
    return false;
  }
  const int result = start_detached_thread(write_lines, nullptr);
  if (result != 0) {
    errno = result;
    return false;
  }
  queue.started = true;
  return true;
}

void console_print(console_stream stream, const char* format, ...) {
  char line[console_line_limit + 1];
  va_list arguments;
  va_start(arguments, format);
  const int length = vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length > 0) hand_over(descriptor_of(stream), line, static_cast<size_t>(length));
}

void console_write(console_stream stream, const char* text) {
  hand_over(descriptor_of(stream), text, strlen(text));
}

namespace {

void write_waiting(console_stream stream, const char* text, int timeout_ms, bool last) {
  const int fd = descriptor_of(stream);
  size_t length = strlen(text);
  char cut[console_line_limit];
  text = cut_to_limit(text, length, cut);
  if (!enqueue_waiting(fd, text, length, timeout_ms, last)) write_fully(fd, text, length);
}

}  // namespace

void console_write_waiting(console_stream stream, const char* text, int timeout_ms) {
  write_waiting(stream, text, timeout_ms, false);
}

void console_write_last(console_stream stream, const char* text, int timeout_ms) {
  hand_over_every_gathering();
  write_waiting(stream, text, timeout_ms, true);
}

void console_gather_lines() {
  for (int index = 0; own_gathering == nullptr && index < most_gathering_threads; ++index) {
    bool free = false;
    if (gatherings[index].owned.compare_exchange_strong(free, true)) {
      own_gathering = &gatherings[index];
    }
  }
}

void console_hand_over_lines() {
  gathered_lines* g = own_gathering;
  if (g == nullptr) return;
  lock_gathering(*g);
  hand_over_gathered(*g);
  unlock_gathering(*g);
}

void console_stop_gathering() {
  gathered_lines* g = own_gathering;
  if (g == nullptr) return;
  console_hand_over_lines();
  own_gathering = nullptr;
  g->owned.store(false, std::memory_order_release);
}

void console_perror(const char* message) {
  const int error = errno;
  char reason[256];
  const char* text = strerror_r(error, reason, sizeof reason);
  if (message == nullptr || message[0] == '\0') {
    console_print(console_stream::err, "%s\n", text);
  } else {
    console_print(console_stream::err, "%s: %s\n", message, text);
  }
  errno = error;
}

bool console_drain(int timeout_ms) {
  mutex_lock lock(queue.mutex);
  const uint64_t target = queue.tail;
  return queue.written_up_to.wait_for(
      lock, std::chrono::milliseconds(timeout_ms),
      [target]() QUARN_REQUIRES(queue.mutex) { return queue.written >= target; });
}

}  // namespace quarn
