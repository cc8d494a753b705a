#include "GapProbe.h"

#include "DbError.h"
#include "Query.h"
#include "QueryHelpers.h"

namespace tevra::replication {

namespace {

// The oldest transaction that may hold an event id not yet visible: one that
// changed rows, holds locks or waits for one. Plain consistent reads (a backup
// or a report in one long snapshot) are left out: they hand out no ids.
constexpr const char* kProbeStatement =
    "select current_timestamp() as master_now, "
    "(select min(trx_started) from information_schema.innodb_trx "
    "where trx_rows_modified > 0 or trx_lock_structs > 0 or trx_state = 'LOCK WAIT') "
    "as oldest_writer";
constexpr const char* kClockStatement = "select current_timestamp() as master_now";

}  // namespace

TMasterProbe TGapProbe::probe(db::Query& query) {
  TMasterProbe result;
  if (!listDenied_) {
    try {
      query.close();
      query.setSql(kProbeStatement);
      query.open();
      result.masterClock = query.fieldByName("master_now").asDateTime().toMsecs();
      db::Field& oldest = query.fieldByName("oldest_writer");
      if (!oldest.isNull()) result.oldestWriter = oldest.asDateTime().toMsecs();
      result.listReadable = true;
      query.close();
      return result;
    } catch (const db::DbError& e) {
      query.close();
      if (!e.accessDenied()) throw;
      listDenied_ = true;
    }
  }
  result.masterClock = db::readDateTime(query, kClockStatement, "master_now").toMsecs();
  return result;
}

}  // namespace tevra::replication
