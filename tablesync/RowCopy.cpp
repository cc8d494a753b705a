#include "RowCopy.h"

#include <exception>

#include "DbError.h"
#include "Query.h"

namespace tevra::tablesync {

void CopyFields(db::Query& source, db::Query& target) {
  if (target.state() != db::Query::State::Edit && target.state() != db::Query::State::Insert)
    throw db::DbError("SNotEditing");
  for (int i = 0; i < source.fieldCount(); ++i) {
    try {
      const db::Field& from = source.field(i);
      if (db::Field* to = target.findField(from.name())) to->setValue(from.value());
    } catch (const std::exception&) {
      // One field that cannot be carried over does not stop the others.
    }
  }
}

}  // namespace tevra::tablesync
