#include "sync/sync.h"

mutex data_mutex;
