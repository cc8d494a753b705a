/*
 * Runs a statement on its Connection and offers the result as a cursor over rows of nullable text
 * values read through Fields. A result is either copied whole into rows_ (fetchAll_) or kept open
 * as stream_, with rows_ holding only the row read last. edit and append copy the current row into
 * pending_, Field::setValue marks columns in assigned_, and post turns the change into an UPDATE
 * or INSERT on the one table the columns came from. send, receive and nextResult split a request
 * into its replies, with requestOpen_, replyPending_ and the connection's awaiting_ recording
 * which query still owes reads.
 */
#include "Query.h"

#include <mysql.h>
#include <strings.h>

#include <algorithm>
#include <charconv>

#include "Connection.h"
#include "DbError.h"

namespace tevra::db {
namespace {

// currentValue returns it by reference when there is no row, so it must outlive every call.
const Value kNull;

// NULL goes in unquoted; any other value is escaped by the connection's rules and put between
// single quotes.
std::string literal(const Connection& connection, const Value& value) {
  if (!value) return "NULL";
  return "'" + connection.escape(*value) + "'";
}

}  // namespace

// ---- Field ------------------------------------------------------------------

const Value& Field::value() const { return query_->currentValue(index_); }

// Reads through currentValue, so during edit or append it reports the pending value.
bool Field::isNull() const { return !value().has_value(); }

std::string Field::asString() const { return value().value_or(std::string()); }

std::int32_t Field::asInteger() const { return IntegerValue(value(), name_); }

std::int64_t Field::asInteger64() const { return Integer64Value(value(), name_); }

namespace {

// The value as an integer within [low, high]; NULL reads as 0.
std::int64_t integerWithin(const Value& v, std::string_view fieldName, std::int64_t low,
                           std::int64_t high) {
  // NULL reads as 0. A leading '+' is skipped because from_chars does not accept it; empty text,
  // trailing characters or a value outside [low, high] throw: "+42" gives 42, "42 " throws.
  if (!v) return 0;
  std::int64_t n = 0;
  const char* first = v->data();
  const char* last = first + v->size();
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || end != last || first == last || n < low || n > high)
    throw DbError("'" + *v + "' is not a valid integer value for field '" +
                  std::string(fieldName) + "'");
  return n;
}

}  // namespace

std::int32_t IntegerValue(const Value& v, std::string_view fieldName) {
  // The range check makes the narrowing cast exact; "3000000000" throws here but not in
  // Integer64Value.
  return static_cast<std::int32_t>(integerWithin(v, fieldName, INT32_MIN, INT32_MAX));
}

std::int64_t Integer64Value(const Value& v, std::string_view fieldName) {
  return integerWithin(v, fieldName, INT64_MIN, INT64_MAX);
}

DateTime Field::asDateTime() const {
  const Value& v = value();
  // NULL gives the zero date-time rather than an error.
  if (!v) return DateTime{};
  if (auto parsed = DateTime::parse(*v)) return *parsed;
  throw DbError("'" + *v + "' is not a valid date and time for field '" + name_ + "'");
}

void Field::setValue(Value v) {
  if (query_->state_ != Query::State::Edit && query_->state_ != Query::State::Insert)
    throw DbError("Dataset not in edit or insert mode");
  // A column computed by an expression has no source table or column name, so no statement could
  // write it.
  if (columnName_.empty() || table_.empty())
    throw DbError("Field '" + name_ + "' cannot be modified");
  query_->pending_[static_cast<std::size_t>(index_)] = std::move(v);
  query_->assigned_[static_cast<std::size_t>(index_)] = true;
}

// ---- Query ------------------------------------------------------------------

void Query::ResultCloser::operator()(st_mysql_res* result) const noexcept {
  mysql_free_result(result);
}

// Attached for the query's whole life; the destructor closes before it detaches, so a drain still
// finds the connection.
Query::Query(Connection& connection) : connection_(&connection) { connection_->attach(this); }

Query::~Query() {
  close();
  connection_->detach(this);
}

// Drops the result first, then reads off any request this query left open, so the connection can
// take another statement.
void Query::close() noexcept {
  closeResult();
  if (requestOpen_) drainRequest();
}

void Query::closeResult() noexcept {
  stream_.reset();
  fields_.clear();
  rows_.clear();
  pending_.clear();
  assigned_.clear();
  current_ = 0;
  streamedCount_ = 0;
  eof_ = true;
  state_ = State::Inactive;
  dropLocateIndex();
}

void Query::execute() { run(); }

// A statement without rows leaves an opened query closed and at its end,
// as it does for execute; callers that need rows test eof().
void Query::open() { run(); }

// close() comes first so this query's own earlier request is read off; handle() reads off another
// query's.
void Query::run() {
  close();
  MYSQL* h = connection_->handle();
  if (mysql_real_query(h, sql_.data(), static_cast<unsigned long>(sql_.size())) != 0)
    connection_->raiseLastError();
  takeResult();
}

// Writes the statement without reading the reply; the connection records this query as awaiting_
// so any other use reads the request off first.
void Query::send() {
  close();
  MYSQL* h = connection_->handle();
  if (mysql_send_query(h, sql_.data(), static_cast<unsigned long>(sql_.size())) != 0)
    connection_->raiseLastError();
  requestOpen_ = replyPending_ = true;
  connection_->beginRequest(this);
}

// Uses handle_ directly: handle() would read and drop the open request, which is this query's own.
void Query::receive() {
  if (!replyPending_) throw DbError("No request is waiting for its reply on " + connection_->describe());
  closeResult();
  replyPending_ = false;
  MYSQL* h = connection_->handle_.get();
  if (mysql_read_query_result(h) != 0) {
    // A failed statement ends the request: nothing follows it.
    requestOpen_ = false;
    connection_->endRequest(this);
    connection_->raiseLastError();
  }
  takeResult();
}

// mysql_next_result gives 0 for another result, -1 when none follows and a positive value for an
// error; both of the latter end the request.
bool Query::nextResult() {
  if (!requestOpen_ || replyPending_) return false;
  closeResult();
  MYSQL* h = connection_->handle_.get();
  const int status = mysql_next_result(h);
  if (status != 0) {
    requestOpen_ = false;
    connection_->endRequest(this);
    if (status > 0) connection_->raiseLastError();
    return false;
  }
  takeResult();
  return true;
}

// Flags are cleared first so that a second call does nothing; errors are ignored and every
// remaining result is read and freed. A closed connection has nothing left to read.
void Query::drainRequest() noexcept {
  requestOpen_ = false;
  connection_->endRequest(this);
  MYSQL* h = connection_->handle_.get();
  if (!h) return;
  if (replyPending_) {
    replyPending_ = false;
    if (mysql_read_query_result(h) != 0) return;
    if (MYSQL_RES* result = mysql_store_result(h)) mysql_free_result(result);
  }
  while (mysql_more_results(h) && mysql_next_result(h) == 0)
    if (MYSQL_RES* result = mysql_store_result(h)) mysql_free_result(result);
}

// No result with a nonzero field count means rows were due but could not be read; zero fields
// means a statement without rows, whose affected count is kept.
void Query::takeResult() {
  MYSQL* h = connection_->handle_.get();
  MYSQL_RES* result = fetchAll_ ? mysql_store_result(h) : mysql_use_result(h);
  if (!result) {
    if (mysql_field_count(h) != 0) connection_->raiseLastError();
    rowsAffected_ = mysql_affected_rows(h);
    // A statement without rows (INSERT, SET, ...) leaves the query closed.
    return;
  }
  std::unique_ptr<st_mysql_res, ResultCloser> owned(result);
  state_ = State::Browse;
  stream_ = std::move(owned);
  readFields();
  // Copies every row with its lengths, so values holding zero bytes keep their full length; the
  // library's result is freed afterwards.
  if (fetchAll_) {
    const unsigned columns = mysql_num_fields(result);
    rows_.reserve(static_cast<std::size_t>(mysql_num_rows(result)));
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
      const unsigned long* lengths = mysql_fetch_lengths(result);
      Row& copy = rows_.emplace_back(columns);
      for (unsigned i = 0; i < columns; ++i)
        if (row[i]) copy[i].emplace(row[i], lengths[i]);
    }
    stream_.reset();
    eof_ = rows_.empty();
  } else {
    // Reads the first row at once so eof_ tells straight away whether any row came.
    eof_ = !fetchStreamedRow();
  }
}

// org_table and org_name name the source table and column and are empty for expressions; name is
// the alias fieldByName matches.
void Query::readFields() {
  const unsigned count = mysql_num_fields(stream_.get());
  MYSQL_FIELD* defs = mysql_fetch_fields(stream_.get());
  fields_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    std::unique_ptr<Field> field(new Field(*this, static_cast<int>(i)));
    field->name_ = defs[i].name ? defs[i].name : "";
    field->table_ = defs[i].org_table ? defs[i].org_table : "";
    field->database_ = defs[i].db ? defs[i].db : "";
    field->columnName_ = defs[i].org_name ? defs[i].org_name : "";
    field->primaryKey_ = (defs[i].flags & PRI_KEY_FLAG) != 0;
    field->autoIncrement_ = (defs[i].flags & AUTO_INCREMENT_FLAG) != 0;
    field->approximate_ = defs[i].type == MYSQL_TYPE_FLOAT || defs[i].type == MYSQL_TYPE_DOUBLE;
    fields_.push_back(std::move(field));
  }
}

// A null row is the end or an error, told apart by mysql_errno. The one row replaces rows_, so
// current_ stays 0, and streamedCount_ counts rows read so far.
bool Query::fetchStreamedRow() {
  MYSQL_RES* result = stream_.get();
  MYSQL_ROW row = mysql_fetch_row(result);
  if (!row) {
    if (mysql_errno(connection_->handle_.get()) != 0) connection_->raiseLastError();
    return false;
  }
  const unsigned columns = mysql_num_fields(result);
  const unsigned long* lengths = mysql_fetch_lengths(result);
  Row copy(columns);
  for (unsigned i = 0; i < columns; ++i)
    if (row[i]) copy[i].emplace(row[i], lengths[i]);
  rows_.assign(1, std::move(copy));
  current_ = 0;
  ++streamedCount_;
  return true;
}

// On a streamed result this is the number read so far, not the total.
int Query::recordCount() const {
  return stream_ ? streamedCount_ : static_cast<int>(rows_.size());
}

int Query::recNo() const {
  if (rows_.empty()) return 0;
  // Both give a 1-based number: the third streamed row or current_ 2 in a buffered result give 3.
  return stream_ ? streamedCount_ : static_cast<int>(current_) + 1;
}

void Query::requireBrowsable(const char* operation) const {
  if (state_ == State::Inactive)
    throw DbError(std::string("Cannot perform ") + operation + " on a closed dataset");
}

// A streamed result can only be at its first row while one row at most has been read.
void Query::first() {
  requireBrowsable("first");
  if (state_ != State::Browse) post();
  if (stream_) {
    if (streamedCount_ > 1) throw DbError("Cannot move back on a result read row by row");
    return;
  }
  current_ = 0;
  eof_ = rows_.empty();
}

// Past the last row current_ stays on it and only eof_ turns true.
void Query::next() {
  requireBrowsable("next");
  if (state_ != State::Browse) post();
  if (eof_) return;
  if (stream_) {
    if (!fetchStreamedRow()) eof_ = true;
    return;
  }
  if (current_ + 1 < rows_.size()) ++current_;
  else eof_ = true;
}

// Forward steps stop at the end; backward ones stop at row 0: current_ 2 and distance -5 give 0.
void Query::moveBy(int distance) {
  requireBrowsable("moveBy");
  if (distance >= 0) {
    for (int i = 0; i < distance && !eof_; ++i) next();
    return;
  }
  if (state_ != State::Browse) post();
  if (stream_) throw DbError("Cannot move back on a result read row by row");
  const auto back = static_cast<std::size_t>(-static_cast<std::int64_t>(distance));
  current_ = back > current_ ? 0 : current_ - back;
  eof_ = rows_.empty();
}

// The index maps each non-NULL value of the field to its first row and is rebuilt only when
// another field is searched; matches are exact, and NULL is never found. Values "a", "b", "a" map
// "a" to row 0.
bool Query::locate(std::string_view fieldName, std::string_view value) {
  requireBrowsable("locate");
  if (state_ != State::Browse) post();
  const int index = fieldByName(fieldName).index();
  if (stream_) throw DbError("Cannot locate in a result read row by row");
  if (locateField_ != index) {
    locateIndex_.clear();
    for (std::size_t i = 0; i < rows_.size(); ++i)
      if (const Value& v = rows_[i][static_cast<std::size_t>(index)]) locateIndex_.try_emplace(*v, i);
    locateField_ = index;
  }
  const auto found = locateIndex_.find(std::string(value));
  if (found == locateIndex_.end()) return false;
  current_ = found->second;
  eof_ = false;
  return true;
}

void Query::dropLocateIndex() noexcept {
  locateField_ = -1;
  locateIndex_.clear();
}

Field& Query::field(int index) {
  if (index < 0 || index >= fieldCount())
    throw DbError("Field index " + std::to_string(index) + " out of range");
  return *fields_[static_cast<std::size_t>(index)];
}

// Names match without regard to ASCII case; among equal names the first field wins.
Field* Query::findField(std::string_view name) {
  for (auto& f : fields_)
    if (f->name_.size() == name.size() &&
        strncasecmp(f->name_.data(), name.data(), name.size()) == 0)
      return f.get();
  return nullptr;
}

Field& Query::fieldByName(std::string_view name) {
  if (Field* f = findField(name)) return *f;
  throw DbError("Field '" + std::string(name) + "' not found");
}

const Query::Row& Query::currentRow() const { return rows_[current_]; }

// During edit or append the pending row is read; an empty result reads as NULL.
const Value& Query::currentValue(int index) const {
  const auto i = static_cast<std::size_t>(index);
  if (state_ == State::Edit || state_ == State::Insert) return pending_[i];
  if (rows_.empty()) return kNull;
  return currentRow()[i];
}

// Does nothing while already editing or appending, so pending changes survive a second call.
void Query::edit() {
  requireBrowsable("edit");
  if (state_ != State::Browse) return;
  if (stream_) throw DbError("Cannot edit a result read row by row");
  if (rows_.empty()) throw DbError("Cannot edit an empty dataset");
  pending_ = currentRow();
  assigned_.assign(fields_.size(), false);
  state_ = State::Edit;
}

// A pending change is posted first; the new row starts all NULL and unassigned.
void Query::append() {
  requireBrowsable("append");
  if (state_ != State::Browse) post();
  if (stream_) throw DbError("Cannot append to a result read row by row");
  pending_.assign(fields_.size(), Value());
  assigned_.assign(fields_.size(), false);
  state_ = State::Insert;
}

// Discards pending changes; the stored row stays as it was.
void Query::cancel() {
  if (state_ == State::Edit || state_ == State::Insert) state_ = State::Browse;
  pending_.clear();
  assigned_.clear();
}

// Columns without a source table are skipped; all others must share one table and database, giving
// `db`.`table` or `table`.
std::string Query::tableForWrite() const {
  const Field* source = nullptr;
  for (const auto& f : fields_) {
    if (f->table_.empty()) continue;
    if (source && (f->table_ != source->table_ || f->database_ != source->database_))
      throw DbError("The result of \"" + sql_ + "\" spans several tables and cannot be written");
    source = f.get();
  }
  if (!source) throw DbError("The result of \"" + sql_ + "\" has no table to write to");
  std::string name;
  if (!source->database_.empty()) name = quoteIdentifier(source->database_) + ".";
  return name + quoteIdentifier(source->table_);
}

// Uses the primary key columns when any field is one, else every column with a source; NULL is
// matched with IS NULL because = NULL matches no row. A key id of 7 gives `id` = '7'.
std::string Query::keyCondition(const Row& row) const {
  bool hasKey = std::any_of(fields_.begin(), fields_.end(),
                            [](const auto& f) { return f->primaryKey_ && !f->columnName_.empty(); });
  std::string where;
  for (const auto& f : fields_) {
    if (f->columnName_.empty() || (hasKey && !f->primaryKey_)) continue;
    if (!where.empty()) where += " AND ";
    const Value& v = row[static_cast<std::size_t>(f->index_)];
    where += quoteIdentifier(f->columnName_);
    where += v ? " = " + literal(*connection_, v) : std::string(" IS NULL");
  }
  if (where.empty()) throw DbError("The result of \"" + sql_ + "\" has no column to find a row by");
  return where;
}

void Query::writeStatement(const std::string& sql) {
  connection_->executeDirect(sql);
  rowsAffected_ = mysql_affected_rows(connection_->handle());
}

// An edit sends only assigned columns whose value differs from the stored row and sends nothing
// when none do; the local row is replaced in either case.
void Query::post() {
  if (state_ != State::Edit && state_ != State::Insert) return;
  const std::string table = tableForWrite();
  if (state_ == State::Edit) {
    std::string set;
    for (const auto& f : fields_) {
      const auto i = static_cast<std::size_t>(f->index_);
      if (!assigned_[i] || pending_[i] == currentRow()[i]) continue;
      if (!set.empty()) set += ", ";
      set += quoteIdentifier(f->columnName_) + " = " + literal(*connection_, pending_[i]);
    }
    if (!set.empty()) {
      writeStatement("UPDATE " + table + " SET " + set + " WHERE " + keyCondition(currentRow()) +
                     " LIMIT 1");
      // The key found no row, for example after another session changed or deleted it.
      if (rowsAffected_ == 0) throw DbError("Record not found or changed by another user");
    }
    // The index maps the old value to this row, so a changed search field makes it stale.
    if (locateField_ >= 0 &&
        pending_[static_cast<std::size_t>(locateField_)] != currentRow()[static_cast<std::size_t>(locateField_)])
      dropLocateIndex();
    rows_[current_] = std::move(pending_);
  } else {
    std::string columns, values;
    for (const auto& f : fields_) {
      const auto i = static_cast<std::size_t>(f->index_);
      if (!assigned_[i]) continue;
      if (!columns.empty()) {
        columns += ", ";
        values += ", ";
      }
      columns += quoteIdentifier(f->columnName_);
      values += literal(*connection_, pending_[i]);
    }
    writeStatement("INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ")");
    // Auto-increment fields left NULL take the id the server made, so the local row shows the new
    // key.
    const auto insertId = mysql_insert_id(connection_->handle());
    for (const auto& f : fields_) {
      auto& v = pending_[static_cast<std::size_t>(f->index_)];
      if (f->autoIncrement_ && !v && insertId != 0) v = std::to_string(insertId);
    }
    // The new row joins the index without a rebuild; try_emplace keeps an earlier row with the
    // same value.
    if (locateField_ >= 0)
      if (const Value& v = pending_[static_cast<std::size_t>(locateField_)])
        locateIndex_.try_emplace(*v, rows_.size());
    rows_.push_back(std::move(pending_));
    current_ = rows_.size() - 1;
    eof_ = false;
  }
  pending_.clear();
  assigned_.clear();
  state_ = State::Browse;
}

// During append the unsent row is only discarded; during edit the pending change is discarded and
// the stored row deleted.
void Query::deleteRow() {
  requireBrowsable("delete");
  if (state_ == State::Insert) {
    cancel();
    return;
  }
  cancel();
  if (stream_) throw DbError("Cannot delete from a result read row by row");
  if (rows_.empty()) throw DbError("Cannot delete from an empty dataset");
  writeStatement("DELETE FROM " + tableForWrite() + " WHERE " + keyCondition(currentRow()) +
                 " LIMIT 1");
  if (rowsAffected_ == 0) throw DbError("Record not found or changed by another user");
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(current_));
  dropLocateIndex();
  // Deleting the last of three rows leaves current_ at 1 with eof_ true; deleting row 0 keeps
  // current_ 0, now the next row.
  if (current_ >= rows_.size()) {
    current_ = rows_.empty() ? 0 : rows_.size() - 1;
    eof_ = true;
  }
}

}  // namespace tevra::db
