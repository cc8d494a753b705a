#pragma once

#include <cstdint>
#include <string>

#include "DateTime.h"

namespace tevra::replication {

// One replicate_log row of a batch, as read from the master: the statement to
// run on the slave and what the roster and the log lines show of it.
struct TBatchEvent {
  std::int64_t eventId = 0;
  std::string sql;
  std::string client;
  db::DateTime eventTime;
};

}  // namespace tevra::replication
