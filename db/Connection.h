#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct st_mysql;  // MYSQL of MariaDB Connector/C; only db/*.cpp include <mysql.h>.

namespace tevra::db {

class Query;

enum class IsolationLevel { ServerDefault, ReadCommitted, RepeatableRead, Serializable };

// Where a connection goes and as whom it logs in. Port 0 means 3306.
struct Login {
  std::string server;
  std::string database;
  std::string user;
  std::string password;
  int port = 0;
};

// One MySQL connection.
//
// Settings take effect at the next connect. A statement run through a Query
// on a closed connection connects it first. When a statement fails because the
// connection is gone (DbError::connectionLost), the connection closes itself,
// so that connected() turns false and the next connect makes a new one.
//
// Queries attach themselves to their connection; a query must not outlive its
// connection (destroy the queries first).
//
// Thread-safety: none, except cancel(). A connection and its queries are used
// by one thread.
class Connection {
 public:
  static constexpr int kDefaultPort = 3306;

  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void setServer(std::string server) { server_ = std::move(server); }
  void setDatabase(std::string database) { database_ = std::move(database); }
  void setUser(std::string user) { user_ = std::move(user); }
  void setPassword(std::string password) { password_ = std::move(password); }
  // 0 means the default port, 3306.
  void setPort(int port) { port_ = port == 0 ? kDefaultPort : port; }
  // All five settings of a login at once.
  void setLogin(const Login& login);
  void setCompression(bool on) { compression_ = on; }
  // Empty: the client library's default character set.
  void setCharset(std::string charset) { charset_ = std::move(charset); }
  void setIsolationLevel(IsolationLevel level) { isolation_ = level; }
  // Seconds a connect may take before it fails, waiting for the server's
  // greeting included (a frozen server accepts the connection but never
  // greets); 0 leaves the library's default, which waits as long as the
  // system does.
  void setConnectTimeout(unsigned seconds) { connectTimeout_ = seconds; }
  // Lets one request carry several statements separated by ';'. Takes effect at
  // once when connected, and at every connect. Raises DbError when the server
  // refuses the change.
  void setMultiStatements(bool on);
  bool multiStatements() const { return multiStatements_; }
  // Seconds a read from the server (a statement's reply, rows) or a write to
  // it may block before the connection counts as lost (DbError with
  // connectionLost()); 0 leaves the library's default, which never gives up.
  void setReadTimeout(unsigned seconds) { readTimeout_ = seconds; }
  void setWriteTimeout(unsigned seconds) { writeTimeout_ = seconds; }

  const std::string& server() const { return server_; }
  const std::string& database() const { return database_; }
  const std::string& user() const { return user_; }
  int port() const { return port_; }
  bool compression() const { return compression_; }
  const std::string& charset() const { return charset_; }

  // Connects with the current settings; does nothing when already connected.
  // Raises DbError when the server cannot be reached or refuses the login.
  void connect();
  // Closes the connection and every query open on it. Never fails.
  void disconnect() noexcept;
  bool connected() const noexcept { return static_cast<bool>(handle_); }

  // Any thread, also while the owning thread is blocked in a read or a write
  // on this connection: shuts the connection's socket, so that the blocked
  // call fails at once as a lost connection, and makes this connection
  // refuse every later connect. For ending a thread that must not wait any
  // longer for a slow or frozen server. The server is not told: a statement
  // it is running goes on there until it ends (and a transaction it was part
  // of is then rolled back).
  void cancel() noexcept;
  bool cancelled() const noexcept { return cancelled_; }

  // Runs a statement and discards any rows (for statements the caller does not
  // read). Connects first when closed.
  void executeDirect(std::string_view sql);

  // Runs statements that each return rows and gives each one's first value
  // (the first column of its first row; nullopt for no row or NULL). With
  // multi-statement mode on they travel in one request, else one each. No
  // query of this connection may be open.
  std::vector<std::optional<std::string>> readFirstValues(
      const std::vector<std::string>& statements);

  // The value with every character escaped that would end or change a quoted
  // string literal, for use between single quotes in a statement. Uses the
  // connection's character set and SQL mode when connected, else the rules
  // of the default mode.
  std::string escape(std::string_view value) const;

  // "BEGIN", "COMMIT" and "ROLLBACK". Each raises DbError as executeDirect()
  // does. rollback() on a closed connection does nothing: the server ended
  // the transaction together with the session.
  void begin();
  void commit();
  void rollback();
  // Asks the server whether a transaction is open on this session. Makes a
  // round trip, because the status the last reply carried may be older than a
  // failed statement that rolled the transaction back. False when closed.
  bool inTransaction();
  // The server's max_allowed_packet in bytes: no request may be longer. Read
  // once per connect; connects first when closed.
  std::uint64_t maxAllowedPacket();

  // The server's version text as it introduced itself at connect, e.g.
  // "10.11.6-MariaDB". Connects first when closed.
  std::string serverVersion();

  // Identifies this connection in messages: "host/database".
  std::string describe() const { return server_ + "/" + database_; }

 private:
  friend class Query;
  friend class StatementPipeline;

  // The live handle, connecting first. Never null. A request another
  // statement sent (Query::send) and has not read to its end is read and
  // dropped first.
  st_mysql* handle();
  // The query whose request is open on this connection (Query::send).
  void beginRequest(Query* query) { awaiting_ = query; }
  void endRequest(Query* query) noexcept {
    if (awaiting_ == query) awaiting_ = nullptr;
  }
  // Turns the handle's last error into a DbError, closing the connection when
  // the error means it is gone.
  [[noreturn]] void raiseLastError();
  void attach(Query* query) { queries_.push_back(query); }
  void detach(Query* query) noexcept;

  std::string server_;
  std::string database_;
  std::string user_;
  std::string password_;
  int port_ = kDefaultPort;
  bool compression_ = false;
  std::string charset_;
  IsolationLevel isolation_ = IsolationLevel::ServerDefault;
  unsigned connectTimeout_ = 0;
  bool multiStatements_ = false;
  std::optional<std::uint64_t> maxAllowedPacket_;  // of the current connect
  unsigned readTimeout_ = 0;
  unsigned writeTimeout_ = 0;

  struct HandleCloser {
    void operator()(st_mysql* handle) const noexcept;
  };
  std::unique_ptr<st_mysql, HandleCloser> handle_;
  std::vector<Query*> queries_;
  // The query with a request open, whose results come before anything else.
  Query* awaiting_ = nullptr;
  // cancel() against a handle being made or released by the owning thread.
  std::mutex handleMutex_;
  std::atomic<bool> cancelled_ = false;
};

// Escapes a value for use between single quotes when no connection is at hand
// (backslash escapes, the server's default mode).
std::string escapeString(std::string_view value);

// Quotes an identifier (table or column name) in backticks, doubling any backtick.
std::string quoteIdentifier(std::string_view name);

}  // namespace tevra::db
