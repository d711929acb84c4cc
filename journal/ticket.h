// The ticket of one record on its way to the journal's file, apart from the
// writer, so that a caller that only holds tickets (the store's runs of
// changes under one hold) needs nothing else of journal/journal.h.
#ifndef QUARN_JOURNAL_TICKET_H
#define QUARN_JOURNAL_TICKET_H

#include <stdint.h>

#include <atomic>

namespace quarn {

// A record on its way to the file: the thread that appended it holds it on
// its stack until wait_for answers; the thread that writes the record sets
// state and wakes it.
// sleeping is waiting, with the thread asleep in the system, to be woken. An
// int, so that a wait on it is the system's own.
enum class ticket_state : int { waiting, done, failed, sleeping };
struct journal_ticket {
  uint64_t sequence = 0;
  std::atomic<ticket_state> state{ticket_state::waiting};
};

}  // namespace quarn

#endif
