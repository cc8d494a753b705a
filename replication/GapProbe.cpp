#include "GapProbe.h"

#include <chrono>
#include <thread>
#include <utility>

#include "DbError.h"
#include "Query.h"
#include "SteadyClock.h"

namespace tevra::replication {

// A transaction that may hold an event id not yet visible: one that changed
// rows, holds locks or waits for one. Plain consistent reads (a backup or a
// report in one long snapshot) are left out: they hand out no ids. The
// identity is the transaction's id with its start, so that the id the server
// shows for a read-only transaction, which may be used again by a later one,
// cannot stand for another transaction; both are compared for equality only.
const char* const TGapProbe::kListStatement =
    "select concat(trx_id, '@', trx_started) as writer from information_schema.innodb_trx "
    "where trx_rows_modified > 0 or trx_lock_structs > 0 or trx_state = 'LOCK WAIT'";

namespace {

// How long after a read the list of transactions is sure to be newer than it.
constexpr std::int64_t kListCacheMs = 200;

constexpr const char* kStepStatement =
    "select @@global.auto_increment_increment as step, "
    "@@global.auto_increment_offset as step_offset";

}  // namespace

TGapProbe::TGapProbe(std::string listStatement) : listStatement_(std::move(listStatement)) {}

TIdStep TGapProbe::step(db::Query& query) {
  TIdStep result;
  try {
    query.close();
    query.setSql(kStepStatement);
    query.open();
    if (!query.eof()) {
      result.increment = query.fieldByName("step").asInteger();
      result.offset = query.fieldByName("step_offset").asInteger();
    }
    query.close();
  } catch (const db::DbError& e) {
    query.close();
    if (e.connectionLost()) throw;
    return {};
  }
  return result;
}

TMasterProbe TGapProbe::probe(db::Query& query, const std::vector<std::int64_t>& ages,
                              std::int64_t readTick) {
  TMasterProbe result;
  if (!listGivenUp_) {
    // The server's copy is renewed once it is older than 100 ms; a margin
    // covers the clocks' granularity. Not cut short by Stop: a list older
    // than the read would let a hole pass that may still fill.
    const std::int64_t wait = readTick + kListCacheMs - db::SteadyMsecs();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    if (ReadList(query, result)) return result;
  }
  if (!agesGivenUp_ && !ages.empty()) ReadAges(query, ages, result);
  return result;
}

bool TGapProbe::ReadList(db::Query& query, TMasterProbe& result) {
  try {
    query.close();
    query.setSql(listStatement_);
    query.open();
    for (; !query.eof(); query.next()) result.openWriters.insert(query.field(0).asString());
    query.close();
    result.listReadable = true;
    return true;
  } catch (const db::DbError& e) {
    query.close();
    result.openWriters.clear();
    if (e.connectionLost()) throw;
    listGivenUp_ = true;
    if (!e.accessDenied())
      notes_.push_back("the open transactions cannot be read (" + std::string(e.what()) +
                       "); a hole now passes once the event after it is older than GAP_GRACE");
    return false;
  }
}

void TGapProbe::ReadAges(db::Query& query, const std::vector<std::int64_t>& ids,
                         TMasterProbe& result) {
  // Both times on the master's clock, in one statement.
  std::string sql =
      "select event_id, timestampdiff(second, event_time, now()) as age from replicate_log "
      "where event_id in (";
  for (std::size_t i = 0; i < ids.size(); ++i) sql += (i ? "," : "") + std::to_string(ids[i]);
  sql += ")";
  try {
    query.close();
    query.setSql(sql);
    query.open();
    for (; !query.eof(); query.next()) {
      const db::Field& age = query.fieldByName("age");
      if (!age.isNull())
        result.eventAgeMs[query.fieldByName("event_id").asInteger()] =
            static_cast<std::int64_t>(age.asInteger()) * 1000;
    }
    query.close();
  } catch (const db::DbError& e) {
    query.close();
    result.eventAgeMs.clear();
    if (e.connectionLost()) throw;
    agesGivenUp_ = true;
    notes_.push_back("the events' ages cannot be read (" + std::string(e.what()) +
                     "); a hole now passes GAP_GRACE after it was first seen");
  }
}

std::vector<std::string> TGapProbe::takeNotes() { return std::exchange(notes_, {}); }

}  // namespace tevra::replication
