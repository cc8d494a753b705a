#include "StatementPipeline.h"

#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <string_view>

#include "Connection.h"
#include "StatementScanner.h"

namespace tevra::db {
namespace {

// A request travels as one packet: a command byte, then the statement text.
// The server refuses a packet as long as its max_allowed_packet or longer.
// Under the compressed protocol the packet's own 4-byte header travels inside
// the compressed payload and counts against the limit as well (measured: a
// statement of max_allowed_packet - 6 bytes passes, one byte more is refused
// and the server drops the connection).
constexpr std::uint64_t kPacketOverhead = 2;
constexpr std::uint64_t kCompressedPacketOverhead = kPacketOverhead + 4;

// What goes between a statement and the next one in a shared request. A
// statement that ends in a line comment needs a line break before the ';', or
// the ';' and the next statement would be part of that comment.
std::string_view separatorAfter(const StatementShape& shape) {
  if (shape.terminated) return "\n";
  if (shape.endsInLineComment) return "\n;\n";
  return ";\n";
}

// A bare BEGIN or COMMIT (any case, blanks around it) yields no rows and may
// share a request with plain data statements, so that a whole transaction
// travels in one round trip. "BEGIN NOT ATOMIC ..." and anything else do not.
bool isBareTransactionBoundary(std::string_view sql) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!sql.empty() && blank(sql.front())) sql.remove_prefix(1);
  while (!sql.empty() && blank(sql.back())) sql.remove_suffix(1);
  for (std::string_view word : {std::string_view("BEGIN"), std::string_view("COMMIT")}) {
    if (sql.size() != word.size()) continue;
    if (std::equal(sql.begin(), sql.end(), word.begin(), [](char a, char b) {
          return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
        }))
      return true;
  }
  return false;
}

bool mayShareRequest(std::string_view sql, const StatementShape& shape) {
  return IsPlainDataStatement(shape) || isBareTransactionBoundary(sql);
}

// A syntax error quotes the text from the point of error on ("near '...'", at
// most 80 characters, "..." when cut). In a shared request that text runs on
// into the statements after the failing one; the message is cut back to what
// the server says when the statement comes alone, so that it names only the
// statement at fault.
DbError trimQuotedText(const DbError& error, std::string_view request, std::size_t begin,
                       std::size_t end) {
  const std::string message = error.what();
  constexpr std::string_view kNear = " near '";
  const std::size_t open = message.find(kNear);
  const std::size_t close = message.rfind("' at line ");
  if (open == std::string::npos || close == std::string::npos || close < open + kNear.size()) return error;
  const std::size_t quoteBegin = open + kNear.size();
  std::string_view quoted(message.data() + quoteBegin, close - quoteBegin);
  if (quoted.size() >= 3 && quoted.substr(quoted.size() - 3) == "...") quoted.remove_suffix(3);
  if (quoted.empty()) return error;
  const std::size_t at = request.find(quoted, begin);
  if (at == std::string_view::npos || at >= end) return error;
  const std::string_view rest = request.substr(at, end - at);
  if (rest.size() >= quoted.size()) return error;
  return DbError(message.substr(0, quoteBegin) + std::string(rest) + message.substr(close), error.number(),
                 error.sqlstate(), error.origin());
}

}  // namespace

PipelineResult StatementPipeline::run(const std::vector<std::string>& statements, std::size_t from) {
  PipelineResult result;
  result.insertIds.assign(statements.size(), 0);
  std::size_t next = std::min(from, statements.size());
  result.stoppedAt = next;
  if (next == statements.size()) return result;

  // The error the connection holds now, as the layer's one error type. Closes
  // the connection when it is gone.
  auto lastError = [this]() -> DbError {
    try {
      connection_.raiseLastError();
    } catch (const DbError& e) {
      return e;
    }
  };

  try {
    const std::uint64_t packet = connection_.maxAllowedPacket();
    const std::uint64_t overhead =
        connection_.compression() ? kCompressedPacketOverhead : kPacketOverhead;
    const std::uint64_t capacity = packet > overhead ? packet - overhead : 0;
    const std::uint64_t cap = requestLimit_ > 0 ? std::min<std::uint64_t>(requestLimit_, capacity) : capacity;
    std::string request;
    std::vector<std::size_t> starts;  // where each statement of the request begins
    while (next < statements.size()) {
      const std::string& first = statements[next];
      result.stoppedAt = next;
      if (first.size() > capacity) {
        result.error = DbError("Statement of " + std::to_string(first.size()) +
                                   " bytes exceeds the slave's max_allowed_packet of " +
                                   std::to_string(packet) + " bytes",
                               ER_NET_PACKET_TOO_LARGE, "", DbError::Origin::Layer);
        return result;
      }
      StatementShape shape = ScanStatement(first);
      std::size_t count = 1;
      starts.assign(1, 0);
      bool singleOff = false;  // send with multi-statement mode off
      request.assign(first);
      if (connection_.multiStatements() && mayShareRequest(first, shape)) {
        while (next + count < statements.size()) {
          const std::string& more = statements[next + count];
          const std::string_view separator = separatorAfter(shape);
          if (request.size() + separator.size() + more.size() > cap) break;
          StatementShape moreShape = ScanStatement(more);
          if (!mayShareRequest(more, moreShape)) break;
          request += separator;
          starts.push_back(request.size());
          request += more;
          shape = moreShape;
          ++count;
        }
      } else if (connection_.multiStatements() && !shape.single) {
        singleOff = true;
      }

      // Multi-statement mode comes back on however the request ends. A
      // failure to switch it back means the connection is lost; the next
      // connect switches it on.
      struct ModeGuard {
        Connection* connection = nullptr;
        ~ModeGuard() {
          if (!connection) return;
          try {
            connection->setMultiStatements(true);
          } catch (const DbError&) {
          }
        }
      } modeGuard;
      if (singleOff) {
        modeGuard.connection = &connection_;
        connection_.setMultiStatements(false);
      }
      MYSQL* h = connection_.handle();
      ++result.requests;
      std::size_t answered = 0;  // statements whose result has been read
      std::uint64_t affected = 0;  // of the statement being answered
      std::optional<DbError> failure;
      if (mysql_real_query(h, request.data(), static_cast<unsigned long>(request.size())) != 0) {
        failure = lastError();
      } else {
        for (;;) {
          if (MYSQL_RES* rows = mysql_store_result(h)) {
            mysql_free_result(rows);
          } else if (mysql_field_count(h) != 0) {
            failure = lastError();
            break;
          } else {
            affected += mysql_affected_rows(h);
            if (const std::uint64_t id = mysql_insert_id(h); id != 0)
              result.insertIds[next + std::min(answered, count - 1)] = id;
          }
          // A statement sent alone may yield several results; it is one statement here.
          if (count > 1) {
            ++answered;
            result.affected.push_back(affected);
            result.affectedRows += affected;
            affected = 0;
          }
          const int status = mysql_next_result(h);
          if (status < 0) break;
          if (status > 0) {
            failure = lastError();
            break;
          }
        }
        if (count == 1 && !failure) {
          answered = 1;
          result.affected.push_back(affected);
          result.affectedRows += affected;
        }
        if (!failure && answered != count) {
          // The server split the request otherwise than the scan did (a
          // server SQL mode that reads quotes differently, say).
          failure = DbError("The server answered " + std::to_string(answered) + " of " +
                            std::to_string(count) + " statements sent in one request to " +
                            connection_.describe());
        }
      }
      // More results than statements: the server split the request otherwise
      // than the scan did; blame no statement beyond the request.
      answered = std::min(answered, count - 1);
      if (failure && failure->origin() == DbError::Origin::Server && answered + 1 < count) {
        failure = trimQuotedText(*failure, request, starts[answered],
                                 starts[answered] + statements[next + answered].size());
      }
      if (failure) {
        result.stoppedAt = next + answered;
        result.affected.resize(result.stoppedAt - from);
        result.error = std::move(failure);
        return result;
      }
      next += count;
    }
    result.stoppedAt = next;
  } catch (const DbError& e) {
    result.error = e;
  }
  return result;
}

}  // namespace tevra::db
