#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "GapGuard.h"

namespace tevra::db {
class Query;
}

namespace tevra::replication {

// Reads what the gap guard needs of the master: its numbering step, and the
// identities of its open writing InnoDB transactions
// (information_schema.innodb_trx, which needs the PROCESS privilege) or,
// where those cannot be read, the ages of the events after new holes on the
// master's own clock.
//
// The list is given up for the rest of the probe's life when the account
// lacks PROCESS (silently: the README says what it costs) or when the master
// rejects the list statement for any other reason (no innodb_trx table, a
// column an old server lacks); the latter leaves a note for the message log.
// A lost connection is never a reason to give up: it propagates.
//
// Thread-safety: none; used by the thread that owns the query.
class TGapProbe {
 public:
  // The statement that lists the open writing transactions, one identity per
  // row in its first column. Tests point it elsewhere to see the fall-back.
  static const char* const kListStatement;

  explicit TGapProbe(std::string listStatement = kListStatement);

  // The master's global auto_increment_increment and auto_increment_offset.
  // A value that cannot be read gives step 1 (every id counts); a lost
  // connection raises DbError. Runs on query (closed afterwards).
  TIdStep step(db::Query& query);

  // The open writers, or (the list given up) the ages of the events `ages`
  // asks about. readTick: the agent's steady clock (ms) when the read this
  // probe follows had returned. The server keeps its list of transactions for
  // 100 ms and hands the same copy to every reader meanwhile, so the probe
  // waits until that long has passed since readTick: the list it returns was
  // taken after the read, and a transaction that wrote before the read is in
  // it unless it has ended. Runs on query (closed afterwards). Raises DbError
  // for a lost connection only.
  TMasterProbe probe(db::Query& query, const std::vector<std::int64_t>& ages,
                     std::int64_t readTick);

  // Notes of a fall-back since the last call (at most one per cause in the
  // probe's life), for the message log.
  std::vector<std::string> takeNotes();

 private:
  bool ReadList(db::Query& query, TMasterProbe& result);
  void ReadAges(db::Query& query, const std::vector<std::int64_t>& ids, TMasterProbe& result);

  std::string listStatement_;
  bool listGivenUp_ = false;
  bool agesGivenUp_ = false;
  std::vector<std::string> notes_;
};

}  // namespace tevra::replication
