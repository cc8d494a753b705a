/*
 * Builds the layer's error values and sorts error numbers into connection losses and server
 * privilege refusals.
 */
#include "DbError.h"

#include <errmsg.h>
#include <mysqld_error.h>

namespace tevra::db {

DbError::DbError(std::string message, unsigned number, std::string sqlstate, Origin origin)
    : std::runtime_error(std::move(message)),
      number_(number),
      sqlstate_(std::move(sqlstate)),
      origin_(origin) {}

// Empty SQLSTATE and origin Layer set it apart from server and client errors.
DbError::DbError(const std::string& message) : DbError(message, 0, "", Origin::Layer) {}

// Looks only at the number, whatever the origin.
bool DbError::connectionLost() const noexcept { return isConnectionLossError(number_); }

bool DbError::accessDenied() const noexcept {
  // Only a server's reply can mean a privilege refusal.
  if (origin_ != Origin::Server) return false;
  switch (number_) {
    case ER_SPECIFIC_ACCESS_DENIED_ERROR:
    case ER_TABLEACCESS_DENIED_ERROR:
    case ER_COLUMNACCESS_DENIED_ERROR:
    case ER_DBACCESS_DENIED_ERROR:
      return true;
    default:
      return false;
  }
}

// The list holds client library codes (CR_) and server codes (ER_), so both a failed socket and a
// server that kills the session count as lost.
bool isConnectionLossError(unsigned number) noexcept {
  switch (number) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_HANDSHAKE_ERR:
    case CR_SERVER_LOST_EXTENDED:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
      return true;
    default:
      return false;
  }
}

}  // namespace tevra::db
