#pragma once

#include <string_view>
#include <vector>

namespace tevra::db {

// What a lexical scan of one statement text found. The scan knows '...' and
// "..." strings (backslash escapes, doubled quotes), `...` identifiers (doubled
// backticks), "--" comments (when followed by a blank, a control character or
// the end), "#" comments, /* */ comments and the /*! */ and /*M! */ comments
// whose content the server runs. It knows nothing of the grammar.
struct StatementShape {
  // The scan reached the end without doubt: no unterminated string, identifier
  // or comment, no executable comment, no NUL byte outside a string.
  bool understood = false;
  // Understood, and nothing but blanks and comments follows a ';' outside
  // strings and comments: the text is at most one statement.
  bool single = false;
  // Single, and the statement carries its own closing ';'.
  bool terminated = false;
  // Understood, and the text ends inside a "--" or "#" comment, so that
  // anything appended on the same line would be part of that comment.
  bool endsInLineComment = false;
  // Understood, and the text is nothing but blanks and comments.
  bool empty = false;
  // The first word after leading blanks and comments (letters, digits, '_',
  // '$' and bytes from 0x80 on), empty when the text begins otherwise.
  std::string_view firstWord;
};

StatementShape ScanStatement(std::string_view sql);

// At most `count` words from the beginning of the text (letters, digits, '_',
// '$' and bytes from 0x80 on), skipping blanks and comments. The content of a
// /*! */ or /*M! */ comment counts as text, as the server runs it (its version
// number is skipped). Stops early at anything else (a quote, a ';', an
// operator) or at the end.
std::vector<std::string_view> LeadingWords(std::string_view sql, std::size_t count);

// True when the text is exactly one plain data statement: it begins (after
// blanks and ordinary comments) with INSERT, REPLACE, UPDATE or DELETE in any
// case, holds no further statement (a ';' outside strings and comments may only
// be followed by blanks and comments) and holds no executable comment. False
// whenever the scan is in doubt (an unterminated string or comment, say).
//
// Such a statement may share one request with others: it neither ends nor
// starts a transaction and yields no rows.
bool IsPlainDataStatement(std::string_view sql);
// The same judgement from a scan already made.
bool IsPlainDataStatement(const StatementShape& shape);

}  // namespace tevra::db
