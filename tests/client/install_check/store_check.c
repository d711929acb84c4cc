/* A C program embedding the installed store through its C entry points. */
#include <quarn-data/store.h>
#include <stdio.h>

int main(void) {
  if (open_store_c(16) != 0) return 1;
  int64_t value = 0;
  if (store_int64_c("count", 42) == 0 && get_int64_c("co.*", &value) == 0) {
    printf("OK %lld\n", (long long)value);
  }
  int64_t removed = 0;
  if (remove_int64_c("count", &removed) == 0) printf("removed %lld\n", (long long)removed);
  printf("%s\n", get_int64_c("count", &value) == 0 ? "OK" : "ERROR");
  return close_store_c();
}
