#pragma once

#include <stdexcept>
#include <string>

namespace tevra::db {

// The one error type of the database layer.
//
// Server errors read "\r\n#" + SQLSTATE + the server's text, so callers that
// tolerate certain server errors can search the message for "#23000" (integrity
// constraint) or "#42S02" (missing table). Errors found by the client library
// carry the library's own text. Errors of this layer's own making (a missing
// field, a value that is no integer) carry a plain text and number 0.
class DbError : public std::runtime_error {
 public:
  enum class Origin { Server, Client, Layer };

  DbError(std::string message, unsigned number, std::string sqlstate, Origin origin);

  // A plain error of this layer, number 0.
  explicit DbError(const std::string& message);

  unsigned number() const noexcept { return number_; }
  const std::string& sqlstate() const noexcept { return sqlstate_; }
  Origin origin() const noexcept { return origin_; }

  // True when the connection can no longer be used: it could not be made, the
  // server went away, the connection was lost or killed, or the server is
  // shutting down. A statement the server merely rejected is not such an error.
  bool connectionLost() const noexcept;

  // True when the server refused the statement for a privilege the account
  // lacks (a global privilege such as PROCESS, or access to a table or a
  // database).
  bool accessDenied() const noexcept;

 private:
  unsigned number_;
  std::string sqlstate_;
  Origin origin_;
};

// True for the error numbers after which a connection is gone (see above).
bool isConnectionLossError(unsigned number) noexcept;

}  // namespace tevra::db
