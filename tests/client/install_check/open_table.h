/* Creates the process's one table for the C entry points. 0 on success. */
#ifndef OPEN_TABLE_H
#define OPEN_TABLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int open_table(int64_t count);

#ifdef __cplusplus
}
#endif

#endif
