// The process-wide data_mutex and the start of a detached thread; nothing
// else.
#include "sync/sync.h"

namespace quarn {

mutex data_mutex;

int start_detached_thread(void* (*body)(void*), void* argument) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int result = pthread_create(&thread, &attributes, body, argument);
  pthread_attr_destroy(&attributes);
  return result;
}

}  // namespace quarn
