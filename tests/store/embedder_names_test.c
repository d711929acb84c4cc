/* A C program that embeds the store and defines, for its own use, globals
 * named like the store's internals. It links only if the store's libraries
 * define no global symbol but the C entry points, and the store leaves the
 * program's variables alone. Exits 0 when every check holds. */
#include <quarn-data/store.h>
#include <stdio.h>

int data_mem = 0;
int data_mutex = 0;
int mutex = 0;
int reply = 0;
int table_index = 0;
int free_records = 0;
int elements = 0;
int translate_pattern = 0;
int console_print = 0;
int client_connection = 0;

static int own_names_unchanged(void) {
  return data_mem == 0 && data_mutex == 0 && mutex == 0 && reply == 0 && table_index == 0 &&
         free_records == 0 && elements == 0 && translate_pattern == 0 && console_print == 0 &&
         client_connection == 0;
}

int main(void) {
  int64_t value = 0;
  if (open_store_c(4) != 0) {
    fprintf(stderr, "open_store_c failed\n");
    return 1;
  }
  if (store_int64_c("count", 42) != 0 || get_int64_c("co.*", &value) != 0 || value != 42) {
    fprintf(stderr, "the stored integer did not come back: %lld\n", (long long)value);
    return 1;
  }
  if (!own_names_unchanged()) {
    fprintf(stderr, "the store wrote to the program's own globals\n");
    return 1;
  }
  return close_store_c();
}
