#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "DateTime.h"

namespace tevra::status {

// What a replication worker publishes about its slave.
struct TStatusPublication {
  std::int32_t MaxReplicationID = 0;
  std::int32_t LastReplicationID = 0;
  std::string sql;
  std::string SlaveStatus;
  db::DateTime SyncTime;
};

// Where a worker's status goes: the host's slave roster.
//
// Thread-safety: called on the user-interface thread only; workers reach it
// through THandOff.
class TStatusSink {
 public:
  virtual ~TStatusSink() = default;

  // Writes a worker's publication into the first entry of (slave, database).
  // Returns false, changing nothing, when there is no such entry.
  virtual bool publish(std::string_view slave, std::string_view database,
                       const TStatusPublication& publication) = 0;
};

}  // namespace tevra::status
