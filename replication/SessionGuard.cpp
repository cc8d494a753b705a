#include "SessionGuard.h"

#include "Connection.h"
#include "StatementScanner.h"

namespace tevra::replication {
namespace {

bool Is(const std::vector<std::string_view>& words, std::size_t at, std::string_view upper) {
  if (at >= words.size() || words[at].size() != upper.size()) return false;
  for (std::size_t i = 0; i < upper.size(); ++i) {
    char c = words[at][i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> SessionRefusal(std::string_view sql) {
  const std::vector<std::string_view> words = db::LeadingWords(sql, 4);
  if (Is(words, 0, "FLUSH")) {
    // FLUSH [NO_WRITE_TO_BINLOG | LOCAL] TABLES WITH READ LOCK: all tables.
    // With a list of tables the lock is the session's own, which the worker
    // ends like LOCK TABLES.
    std::size_t at = 1;
    if (Is(words, at, "NO_WRITE_TO_BINLOG") || Is(words, at, "LOCAL")) ++at;
    if ((Is(words, at, "TABLES") || Is(words, at, "TABLE")) && Is(words, at + 1, "WITH"))
      return "a global read lock";
    return std::nullopt;
  }
  if (Is(words, 0, "BACKUP") || (Is(words, 0, "LOCK") && Is(words, 1, "INSTANCE")))
    return "a backup lock";
  if (Is(words, 0, "XA")) return "an XA transaction";
  return std::nullopt;
}

std::vector<std::string> SessionRestore(std::string_view database, std::string_view charset,
                                        bool mariaDb) {
  std::string settings = "set autocommit = 1, names " + std::string(charset) +
                         ", session sql_mode = default, session sql_select_limit = default, "
                         "session sql_safe_updates = default";
  if (mariaDb) settings += ", session max_statement_time = default";
  return {"select database()",
          "commit",
          "unlock tables",
          "set session transaction read write",
          settings,
          "use " + db::quoteIdentifier(database)};
}

}  // namespace tevra::replication
