#pragma once

#include "GapGuard.h"

namespace tevra::db {
class Query;
}

namespace tevra::replication {

// Reads what the gap guard needs of the master: its clock and the start of
// the oldest open writing InnoDB transaction (information_schema.innodb_trx,
// which needs the PROCESS privilege). Without that privilege the probe reads
// the clock alone and reports the list unreadable; it then stops asking for
// the list for the rest of its life (one refused statement per worker start).
//
// Thread-safety: none; used by the thread that owns the query.
class TGapProbe {
 public:
  // Runs on query (closed afterwards). Raises DbError for any failure other
  // than a refused list (a lost connection, for instance).
  TMasterProbe probe(db::Query& query);

 private:
  bool listDenied_ = false;
};

}  // namespace tevra::replication
