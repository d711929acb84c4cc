// The process's console: lines for standard output and standard error that no
// caller ever waits on.
//
// Each call formats one line in the calling thread and hands it, whole, to a
// bounded in-memory queue of console_queue_bytes. Once console_start has run,
// one writer thread empties the queue with write(2) on descriptor 1 or 2: only
// whole lines, as many per call as are waiting for the same descriptor, in
// the order in which they were handed over. The lines of one thread keep
// their order; lines of different threads interleave in the order of their
// hand-over. A caller holds the queue's own lock only while it copies its
// line in, never while anything is written, so a console that nobody reads
// (a full pipe, a terminal stopped with Ctrl-S) holds up the writer thread
// alone. Every function here may be called from any thread, with any other
// lock held, data_mutex included; none of them takes another lock.
//
// While the queue is full a new line is dropped and counted. When the writer
// has emptied the queue after drops it prints "console: N lines dropped" on
// standard output. Output that cannot be written (the reader has gone, the
// descriptor is closed) is dropped without a message; the writer never ends
// the process. SIGPIPE must be ignored for a write to a pipe without a reader
// to fail rather than end the process.
//
// Before console_start, and in programs that never call it (those that embed
// the store, unit tests), each line is written directly with write(2) in the
// calling thread, so nothing is lost there.
//
// A line is the text as given: it normally ends with a newline; the prompt,
// which has none, is handed over the same way. A line longer than
// console_line_limit is cut to that length, its last byte then a newline, so
// that the next line always begins a line of its own.
#ifndef QUARN_CONSOLE_CONSOLE_H
#define QUARN_CONSOLE_CONSOLE_H

#include <stddef.h>

namespace quarn {

constexpr size_t console_queue_bytes = 4 << 20;
constexpr size_t console_line_limit = 4096;

enum class console_stream { out, err };

// Starts the writer thread. Returns false, with errno set, when it cannot be
// started; lines are then still written directly. Calling it again once it
// has succeeded does nothing and returns true.
bool console_start();

// Hands over one line formatted as printf formats it.
void console_print(console_stream stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Hands over text unchanged, as one line.
void console_write(console_stream stream, const char* text);

// As console_write for a line that must not be lost to a busy console (the
// prompt, the shutdown line): while the queue is full it waits up to
// timeout_ms for room, and every other line handed over meanwhile is dropped
// and counted, so that the writer makes room for this one. Dropped too, and
// counted, when no room came in time.
void console_write_waiting(console_stream stream, const char* text, int timeout_ms);

// As console_write_waiting for the process's last line: once it is handed
// over, the console is closed, and every line handed over later is dropped
// without being counted, so that no line, not even a count of dropped lines,
// follows this one.
void console_write_last(console_stream stream, const char* text, int timeout_ms);

// From now on the calling thread's lines gather in a buffer of its own of
// console_line_limit bytes and are handed over together, in one hold of the
// queue's lock: by console_hand_over_lines, when the next line does not fit
// or goes to the other stream, and by console_write_last, which hands over
// what every thread has gathered before the last line. A thread that
// gathers must hand its lines over before it waits for anything else than
// the table's lock, so that its lines do not wait with it. Does nothing when
// the thread gathers already or the sixteen buffers are all taken.
void console_gather_lines();
// Hands over the lines the calling thread has gathered, if any.
void console_hand_over_lines();
// Hands over the calling thread's gathered lines and ends its gathering.
void console_stop_gathering();

// Hands over the line perror(message) would print on standard error: the
// message, ": " and the text of the current errno, or that text alone for a
// null or empty message. errno is left as it was.
void console_perror(const char* message);

// Waits until every line handed over before the call has been written or
// dropped, for at most timeout_ms milliseconds. True when the queue was
// drained in time (at once when the writer has not been started).
bool console_drain(int timeout_ms);

}  // namespace quarn

#endif
