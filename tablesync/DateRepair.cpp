#include "DateRepair.h"

#include <unordered_set>

#include "Connection.h"
#include "DbError.h"
#include "Query.h"
#include "RowCopy.h"
#include "SyncProgress.h"
#include "SyncStatements.h"

namespace tevra::tablesync {

TDateRepairResult RepairDate(db::Query& master, db::Query& slave, std::string_view table,
                             std::string_view date, TSyncProgress* progress) {
  TDateRepairResult result;

  master.close();
  master.setFetchAll(false);
  master.setSql(statements::SelectDateRows(master.connection(), table, date));
  master.open();

  slave.close();
  slave.setSql(statements::SelectDateRows(slave.connection(), table, date));
  slave.open();

  // The master's rows go by only once, so their identities are kept for the
  // pass over the slave's rows below.
  std::unordered_set<std::string> masterGuids;
  if (!master.eof()) {
    const db::Field& masterGuid = master.fieldByName("tvr_guid");
    while (!master.eof()) {
      std::string guid = masterGuid.asString();
      if (slave.locate("tvr_guid", guid)) slave.edit();
      else slave.append();
      CopyFields(master, slave);
      try {
        slave.post();
        ++result.written;
        if (progress) ++progress->rowsWritten;
      } catch (const db::DbError& e) {
        // A lost connection is no refusal of this row: it ends the repair.
        if (e.connectionLost()) throw;
        slave.cancel();
        if (result.notWritten++ == 0) result.firstError = e.what();
        if (progress) ++progress->rowsNotWritten;
      }
      masterGuids.insert(std::move(guid));
      master.next();
    }
  }

  slave.first();
  while (!slave.eof()) {
    if (masterGuids.contains(slave.fieldByName("tvr_guid").asString())) {
      slave.next();
    } else {
      slave.deleteRow();  // stands on the row that followed
      ++result.deleted;
      if (progress) ++progress->rowsDeleted;
    }
  }

  master.close();
  slave.close();
  return result;
}

}  // namespace tevra::tablesync
