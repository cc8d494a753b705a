#pragma once

namespace tevra::db {
class Query;
}

namespace tevra::tablesync {

// Copies the source's current row into the target's row being edited or
// inserted, field by field, matching names without regard to letter case.
// A NULL source value clears the target field. A field that cannot be read or
// assigned (a computed or incompatible target column) keeps its value and the
// copy goes on; source fields without a namesake are skipped. The target row
// is neither posted nor cancelled.
//
// Raises db::DbError "SNotEditing", touching nothing, when the target is not
// in edit or insert state.
//
// Both queries belong to the calling thread.
void CopyFields(db::Query& source, db::Query& target);

}  // namespace tevra::tablesync
