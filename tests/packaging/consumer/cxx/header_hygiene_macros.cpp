// A file with annotation macros of its own, defined before the public headers
// are included: the headers neither redefine nor undefine them.
#define CAPABILITY(x) 1
#define SCOPED_CAPABILITY 2
#define GUARDED_BY(x) 3
#define PT_GUARDED_BY(x) 4
#define REQUIRES(...) 5
#define EXCLUDES(...) 6
#define ACQUIRE(...) 7
#define RELEASE(...) 8

#include <quarn-data/client.h>
#include <quarn-data/store.h>
#include <quarn-data/string.h>

static_assert(CAPABILITY(m) + SCOPED_CAPABILITY + GUARDED_BY(m) + PT_GUARDED_BY(m) == 10);
static_assert(REQUIRES(m) + EXCLUDES(m) + ACQUIRE(m) + RELEASE(m) == 26);

int own_macros_survive() {
  return REQUIRES(m) + RELEASE(m);
}
