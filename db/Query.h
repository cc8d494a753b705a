#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "DateTime.h"

struct st_mysql_res;  // MYSQL_RES of MariaDB Connector/C

namespace tevra::db {

class Connection;
class Query;

// A value that can be NULL: the column's bytes as the server sent them.
using Value = std::optional<std::string>;

// A value read as a 32-bit signed integer, NULL as 0; raises DbError, naming
// the field, when it is no integer in range.
std::int32_t IntegerValue(const Value& value, std::string_view fieldName);
// The same as a 64-bit signed integer (event ids and cursors, which a bigint
// column may carry past the 32-bit range).
std::int64_t Integer64Value(const Value& value, std::string_view fieldName);

// One column of a query's result, giving the current row's value.
//
// Reads of NULL give the empty text, 0 or the zero date-time. A Field belongs
// to its Query and is valid while the query stays open.
class Field {
 public:
  const std::string& name() const { return name_; }
  // The table and column the value comes from (empty for computed columns).
  const std::string& table() const { return table_; }
  const std::string& columnName() const { return columnName_; }
  bool isPrimaryKey() const { return primaryKey_; }
  // FLOAT or DOUBLE: the text the server sends is rounded, so a statement
  // that compares the column with that text may find no row.
  bool isApproximateNumber() const { return approximate_; }
  bool isAutoIncrement() const { return autoIncrement_; }
  int index() const { return index_; }

  bool isNull() const;
  std::string asString() const;
  // 32-bit signed read; raises DbError when the value is no integer in range.
  std::int32_t asInteger() const;
  // 64-bit signed read; raises DbError when the value is no integer in range.
  std::int64_t asInteger64() const;
  // Raises DbError when the value is no date or date-time.
  DateTime asDateTime() const;
  const Value& value() const;

  // Assigns a value (nullopt clears it to NULL) to the current row, which must
  // be in edit or insert state; raises DbError otherwise, or when the column
  // cannot be written back (a computed column).
  void setValue(Value value);

 private:
  friend class Query;
  Field(Query& query, int index) : query_(&query), index_(index) {}

  Query* query_;
  int index_;
  std::string name_;
  std::string table_;
  std::string database_;
  std::string columnName_;
  bool primaryKey_ = false;
  bool autoIncrement_ = false;
  bool approximate_ = false;
};

// A statement object bound to one connection.
//
// open() runs the statement and stands on the first row; execute() runs it and
// stays open only when the statement returned rows. With fetch-all on (the
// default) the whole result is read at open; with it off rows are read from
// the server as the cursor advances and only the current row is held, so the
// cursor can only move forward and no other statement may run on the
// connection until the query is closed.
//
// A result of one table can be edited: edit(), append(), assign fields, then
// post() writes the row back (UPDATE by the table's primary key, or INSERT),
// and deleteRow() removes the current row (DELETE by primary key). Tables
// without a primary key are addressed by all of their columns.
//
// A query attaches itself to its connection and must not outlive it.
//
// Thread-safety: none; used on the thread of its connection.
class Query {
 public:
  enum class State { Inactive, Browse, Edit, Insert };

  explicit Query(Connection& connection);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Connection& connection() const { return *connection_; }

  void setSql(std::string sql) { sql_ = std::move(sql); }
  const std::string& sql() const { return sql_; }

  // This layer never rewrites statement text; parameter parsing only records
  // the caller's intent, and with it off ":=" and the like are plainly safe.
  void setParamCheck(bool on) { paramCheck_ = on; }
  bool paramCheck() const { return paramCheck_; }

  void setFetchAll(bool on) { fetchAll_ = on; }
  bool fetchAll() const { return fetchAll_; }

  // Runs the statement; open on its rows if it returned any. Closes first.
  void execute();
  // Runs the statement and stands on its first row. Closes first.
  void open();
  // Frees the result; a pending edit is dropped. A request sent by send()
  // whose results have not all been read is read to its end and dropped
  // first (waiting for the server), so that the connection can carry the
  // next statement. Never fails.
  void close() noexcept;

  // A request whose reply is read later. send() hands the statement text to
  // the server and returns without waiting; the server runs it meanwhile,
  // while this thread works elsewhere. receive() then reads the reply and
  // stands on the first row of the first statement's result, as open() does
  // (raising that statement's error). With multi-statement mode on, a text
  // of several statements gives one result each: nextResult() moves to the
  // next one, or returns false, closed, when there is none (raising the
  // error of the statement that failed). Fetch-all applies to each result as
  // it is taken. Until the request is read to its end or the query is
  // closed, a statement run on the connection by anything else first reads
  // and drops what is left of it. Send() closes first.
  void send();
  void receive();
  bool nextResult();
  // A request sent and not yet read to its end.
  bool requestOpen() const { return requestOpen_; }
  bool active() const { return state_ != State::Inactive; }
  State state() const { return state_; }

  // Rows read so far (all rows with fetch-all on).
  int recordCount() const;
  // True when the result has no row, or a move went past the last row (the
  // current row then stays the last one).
  bool eof() const { return eof_; }
  // 1 for the first row; 0 when there is none.
  int recNo() const;
  void first();
  void next();
  // Moves by a number of rows, stopping at either end.
  void moveBy(int distance);
  // Moves to the first row whose field equals the value exactly (case
  // sensitive); returns whether one was found. Posts a pending edit first.
  // The first call for a field indexes its values, so that repeated lookups
  // (matching rows of two results) take constant time each.
  bool locate(std::string_view fieldName, std::string_view value);

  int fieldCount() const { return static_cast<int>(fields_.size()); }
  Field& field(int index);
  // Case-insensitive; raises DbError "Field 'NAME' not found" when missing.
  Field& fieldByName(std::string_view name);
  Field* findField(std::string_view name);

  void edit();
  void append();
  void post();
  void cancel();
  void deleteRow();

  // Rows affected by the last execute (or post/delete), as the server says.
  std::uint64_t rowsAffected() const { return rowsAffected_; }

 private:
  friend class Field;
  friend class Connection;

  struct ResultCloser {
    void operator()(st_mysql_res* result) const noexcept;
  };
  using Row = std::vector<Value>;

  void run();
  // Takes the result the server is about to send for the statement just
  // run (or the next one of a request): open on its rows, or closed.
  void takeResult();
  // close() without the request: frees the result and the row state.
  void closeResult() noexcept;
  // Reads what is left of the request sent and drops it.
  void drainRequest() noexcept;
  // The connection was closed: nothing is left to read.
  void forgetRequest() noexcept { requestOpen_ = replyPending_ = false; }
  void readFields();
  bool fetchStreamedRow();
  const Row& currentRow() const;
  const Value& currentValue(int index) const;
  void requireBrowsable(const char* operation) const;
  std::string tableForWrite() const;
  std::string keyCondition(const Row& row) const;
  void writeStatement(const std::string& sql);
  void dropLocateIndex() noexcept;

  Connection* connection_;
  std::string sql_;
  bool paramCheck_ = true;
  bool fetchAll_ = true;

  State state_ = State::Inactive;
  std::vector<std::unique_ptr<Field>> fields_;
  std::unique_ptr<st_mysql_res, ResultCloser> stream_;  // fetch-all off only
  std::vector<Row> rows_;  // all rows, or just the current one when streaming
  std::size_t current_ = 0;
  int streamedCount_ = 0;
  bool eof_ = true;
  // locate()'s index: for one field, each value's first row. Kept up to date
  // by appends; dropped by anything that moves rows or changes that field.
  int locateField_ = -1;
  std::unordered_map<std::string, std::size_t> locateIndex_;

  Row pending_;                   // the row being edited or inserted
  std::vector<bool> assigned_;    // which fields of pending_ were assigned
  std::uint64_t rowsAffected_ = 0;
  // A request of send(): not read to its end, and its reply not yet read.
  bool requestOpen_ = false;
  bool replyPending_ = false;
};

}  // namespace tevra::db
