#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>

#include "server/server.h"

namespace {

sigset_t interrupt_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

// Runs for the life of the process: every SIGINT, blocked everywhere, is taken
// here and answered with the prompt outside any signal handler. Interrupts that
// arrive while the prompt waits stay pending and show the prompt once more.
void* watch_interrupts(void*) {
  const sigset_t set = interrupt_set();
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) == 0) {
      break_handler();
    }
  }
}

bool is_yes(char answer) {
  return answer == 'y' || answer == 'Y';
}

}  // namespace

bool start_interrupt_watch() {
  const sigset_t set = interrupt_set();
  int result = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (result != 0) {
    errno = result;
    return false;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t watcher;
  result = pthread_create(&watcher, &attributes, watch_interrupts, nullptr);
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    errno = result;
    return false;
  }
  return true;
}

void break_handler() {
  fputs("\nexe: break,  exit now (y/n)? ", stdout);
  fflush(stdout);
  char answer[2] = {};
  // One non-blank character, white space and line ends skipped; the rest of
  // the input stays for the next prompt. No character at all ends the process
  // as "y" does.
  if (scanf("%1s", answer) != 1 || is_yes(answer[0])) {
    end_process(exit_normal);
  }
}
