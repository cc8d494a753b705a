/*
 * Manages one MariaDB/MySQL client connection. The settings are stored first, and connect opens
 * the handle lazily: it applies the options, connects and sets the session isolation level. Every
 * statement goes through handle(), which connects on demand and closes the Query in awaiting_
 * before a new request is sent. Client-library errors become DbError through errorOf, and
 * raiseLastError also disconnects when the error counts as a lost connection. handleMutex_ guards
 * handle_ and cancelled_ between connect, disconnect and cancel, which may run on another thread.
 */
#include "Connection.h"

#include <mysql.h>

#include <algorithm>
#include <charconv>

#include "DbError.h"
#include "Query.h"

namespace tevra::db {
namespace {

// The one conversion of a client library error into a DbError. Numbers 2000
// to 2999 are the library's own errors and keep its text; everything else
// the server said, and reads "\r\n#" + SQLSTATE + the server's text.
DbError errorOf(MYSQL* handle) {
  const unsigned number = mysql_errno(handle);
  std::string text = mysql_error(handle);
  std::string sqlstate = mysql_sqlstate(handle);
  // Example: a server error with SQLSTATE 42S02 gets the message "\r\n#42S02" followed by the
  // server's text.
  if (number >= 2000 && number < 3000)
    return DbError(std::move(text), number, std::move(sqlstate), DbError::Origin::Client);
  std::string message = "\r\n#" + sqlstate + text;
  return DbError(std::move(message), number, std::move(sqlstate), DbError::Origin::Server);
}

}  // namespace

// The handle closes when its unique_ptr is reset or destroyed.
void Connection::HandleCloser::operator()(st_mysql* handle) const noexcept { mysql_close(handle); }

Connection::Connection() = default;

// Destruction disconnects, which closes every registered Query first.
Connection::~Connection() { disconnect(); }

void Connection::setLogin(const Login& login) {
  setServer(login.server);
  setDatabase(login.database);
  setUser(login.user);
  setPassword(login.password);
  setPort(login.port);
}

void Connection::connect() {
  // If the connection is already open, nothing is done, so settings changed since then take effect
  // only after a disconnect.
  if (handle_) return;
  // Once cancel has set cancelled_, connect raises instead of opening a connection.
  if (cancelled_) throw DbError("The connection to " + describe() + " was cancelled");
  // The new handle stays in a local owner until it is stored, so any throw before that closes it.
  std::unique_ptr<st_mysql, HandleCloser> handle(mysql_init(nullptr));
  if (!handle) throw DbError("Out of memory while creating a connection to " + describe());
  MYSQL* h = handle.get();
  // Options must be set before mysql_real_connect; a timeout of zero or less leaves the library's
  // default.
  if (compression_) mysql_options(h, MYSQL_OPT_COMPRESS, nullptr);
  if (!charset_.empty()) mysql_options(h, MYSQL_SET_CHARSET_NAME, charset_.c_str());
  if (connectTimeout_ > 0) mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout_);
  if (readTimeout_ > 0) mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &readTimeout_);
  if (writeTimeout_ > 0) mysql_options(h, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout_);
  // Never reconnect behind the caller's back: a lost connection must show.
  my_bool reconnect = 0;
  mysql_options(h, MYSQL_OPT_RECONNECT, &reconnect);
  // An empty server means this computer.
  const char* host = server_.empty() ? "localhost" : server_.c_str();
  // CLIENT_FOUND_ROWS makes affected-row counts report matched rows. An empty database name
  // connects with no default database.
  if (!mysql_real_connect(h, host, user_.c_str(), password_.c_str(),
                          database_.empty() ? nullptr : database_.c_str(),
                          static_cast<unsigned>(port_), nullptr,
                          CLIENT_FOUND_ROWS | (multiStatements_ ? CLIENT_MULTI_STATEMENTS : 0))) {
    throw errorOf(h);
  }
  const char* isolation = nullptr;
  switch (isolation_) {
    case IsolationLevel::ServerDefault: break;
    case IsolationLevel::ReadCommitted: isolation = "READ COMMITTED"; break;
    case IsolationLevel::RepeatableRead: isolation = "REPEATABLE READ"; break;
    case IsolationLevel::Serializable: isolation = "SERIALIZABLE"; break;
  }
  {
    // Taking the lock here means a concurrent cancel either sets cancelled_ before this check or
    // finds the stored handle to cancel.
    std::lock_guard<std::mutex> lock(handleMutex_);
    // Cancelled while connecting: the new socket is shut like the old one.
    if (cancelled_) throw DbError("The connection to " + describe() + " was cancelled");
    handle_ = std::move(handle);
  }
  // This runs after the handle is stored, so a failure here raises with the connection already
  // open.
  if (isolation) executeDirect(std::string("SET SESSION TRANSACTION ISOLATION LEVEL ") + isolation);
}

// awaiting_ is cleared before the queries are closed, so no pending request is left for handle()
// to close later.
void Connection::disconnect() noexcept {
  // A request still open goes with the connection: nothing is read.
  for (Query* query : queries_) query->forgetRequest();
  awaiting_ = nullptr;
  for (Query* query : queries_) query->close();
  {
    std::lock_guard<std::mutex> lock(handleMutex_);
    handle_.reset();
  }
  // The cached max_allowed_packet belongs to this connection and is read again after the next
  // connect.
  maxAllowedPacket_.reset();
}

// Holding the lock means the handle cannot be closed while mariadb_cancel runs on it.
void Connection::cancel() noexcept {
  std::lock_guard<std::mutex> lock(handleMutex_);
  cancelled_ = true;
  if (handle_) mariadb_cancel(handle_.get());
}

st_mysql* Connection::handle() {
  connect();
  if (awaiting_) awaiting_->close();
  return handle_.get();
}

// The error is read before disconnect resets the handle, and the next statement then opens a new
// connection.
void Connection::raiseLastError() {
  DbError error = errorOf(handle_.get());
  if (isConnectionLossError(error.number())) disconnect();
  throw error;
}

void Connection::executeDirect(std::string_view sql) {
  MYSQL* h = handle();
  if (mysql_real_query(h, sql.data(), static_cast<unsigned long>(sql.size())) != 0) raiseLastError();
  // Drain every result so that the connection is ready for the next statement.
  do {
    // No result set but a non-zero field count means fetching the rows failed.
    if (MYSQL_RES* result = mysql_store_result(h)) mysql_free_result(result);
    else if (mysql_field_count(h) != 0) raiseLastError();
  } while (mysql_next_result(h) == 0);
  // mysql_next_result is non-zero both at the end and on an error, so the error number tells the
  // two apart.
  if (mysql_errno(h) != 0) raiseLastError();
}

// Gives one entry per statement: the first column of the first row. It is nullopt for a statement
// with no result set, no rows, or SQL NULL.
std::vector<std::optional<std::string>> Connection::readFirstValues(
    const std::vector<std::string>& statements) {
  std::vector<std::optional<std::string>> values;
  if (statements.empty()) return values;
  // Without multi-statements each statement is sent on its own, so three statements take three
  // round trips.
  if (!multiStatements_ && statements.size() > 1) {
    for (const std::string& sql : statements) values.push_back(readFirstValues({sql}).at(0));
    return values;
  }
  // {"SELECT 1", "SELECT 2"} becomes "SELECT 1;\nSELECT 2".
  std::string request;
  for (const std::string& sql : statements) {
    if (!request.empty()) request += ";\n";
    request += sql;
  }
  MYSQL* h = handle();
  if (mysql_real_query(h, request.data(), static_cast<unsigned long>(request.size())) != 0)
    raiseLastError();
  for (;;) {
    MYSQL_RES* result = mysql_store_result(h);
    if (!result) {
      if (mysql_field_count(h) != 0) raiseLastError();
      values.emplace_back();  // a statement without rows
    } else {
      MYSQL_ROW row = mysql_fetch_row(result);
      // A null row[0] is SQL NULL; the length is taken from the library, so embedded zero bytes
      // are kept.
      if (row && mysql_num_fields(result) > 0 && row[0])
        values.emplace_back(std::string(row[0], mysql_fetch_lengths(result)[0]));
      else
        values.emplace_back();
      mysql_free_result(result);
    }
    const int more = mysql_next_result(h);
    // -1 means there are no more results, and a positive value means an error in a later
    // statement.
    if (more == -1) break;
    if (more > 0) raiseLastError();
  }
  if (values.size() != statements.size())
    throw DbError("Expected " + std::to_string(statements.size()) + " results from " +
                  describe() + ", got " + std::to_string(values.size()));
  return values;
}

// The flag also feeds the next connect; an open handle is switched at once.
void Connection::setMultiStatements(bool on) {
  multiStatements_ = on;
  if (!handle_) return;
  if (mysql_set_server_option(handle_.get(), on ? MYSQL_OPTION_MULTI_STATEMENTS_ON
                                                : MYSQL_OPTION_MULTI_STATEMENTS_OFF) != 0) {
    raiseLastError();
  }
}

void Connection::begin() { executeDirect("BEGIN"); }

void Connection::commit() { executeDirect("COMMIT"); }

// Without a handle nothing is sent, so a rollback never opens a connection.
void Connection::rollback() {
  if (handle_) executeDirect("ROLLBACK");
}

bool Connection::inTransaction() {
  // Without a handle this reports false without connecting.
  if (!handle_) return false;
  // An error reply carries no status; a fresh OK reply does.
  executeDirect("DO 0");
  unsigned status = 0;
  if (mariadb_get_infov(handle_.get(), MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) {
    throw DbError("Cannot read the server status of " + describe());
  }
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

std::uint64_t Connection::maxAllowedPacket() {
  MYSQL* h = handle();
  // The cached value is returned only after handle() has connected, and disconnect clears it.
  if (maxAllowedPacket_) return *maxAllowedPacket_;
  const std::string_view sql = "SELECT @@max_allowed_packet";
  if (mysql_real_query(h, sql.data(), static_cast<unsigned long>(sql.size())) != 0) raiseLastError();
  MYSQL_RES* result = mysql_store_result(h);
  if (!result) raiseLastError();
  std::uint64_t value = 0;
  bool read = false;
  if (MYSQL_ROW row = mysql_fetch_row(result); row && row[0]) {
    const unsigned long length = mysql_fetch_lengths(result)[0];
    // The whole field must parse: "16777216" gives 16777216, while "16M" fails.
    auto [end, ec] = std::from_chars(row[0], row[0] + length, value);
    read = ec == std::errc() && end == row[0] + length;
  }
  mysql_free_result(result);
  if (!read) throw DbError("Cannot read max_allowed_packet of " + describe());
  maxAllowedPacket_ = value;
  return value;
}

std::string Connection::serverVersion() {
  const char* info = mysql_get_server_info(handle());
  return info ? info : "";
}

std::string Connection::escape(std::string_view value) const {
  // Without a handle the escaping ignores the connection's character set.
  if (!handle_) return escapeString(value);
  // 2n+1 bytes cover the worst case, every byte escaped plus the terminator; the result is cut to
  // the length returned.
  std::string out(value.size() * 2 + 1, '\0');
  const unsigned long n = mysql_real_escape_string(handle_.get(), out.data(), value.data(),
                                                   static_cast<unsigned long>(value.size()));
  out.resize(n);
  return out;
}

// The query's request is ended first, then the query is dropped from queries_, so disconnect no
// longer reaches it.
void Connection::detach(Query* query) noexcept {
  endRequest(query);
  queries_.erase(std::remove(queries_.begin(), queries_.end(), query), queries_.end());
}

// Backslash-escapes seven characters: O'Brien becomes O\'Brien.
std::string escapeString(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '\032': out += "\\Z"; break;
      default: out += c;
    }
  }
  return out;
}

// Doubles each backtick inside the quotes: a`b becomes `a``b`.
std::string quoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

}  // namespace tevra::db
