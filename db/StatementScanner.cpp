/*
 * Classifies SQL text from its bytes alone, without parsing grammar. ScanStatement walks blanks,
 * comments, quoted runs and semicolons in one pass and records the first word. It sets the shape's
 * flags only when it reaches the end without bailing out. LeadingWords uses a similar skip loop
 * but reads the content of executable comments as text. IsPlainDataStatement compares the scanned
 * first word with four keywords and requires a single statement.
 */
#include "StatementScanner.h"

#include <array>
#include <cstddef>

namespace tevra::db {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool isWordChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes from 0x80 up count as word characters, so 8-bit letters stay inside a word.
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
         u == '$' || u >= 0x80;
}

// The server takes "--" for a comment only when a blank or a control
// character (or the end of the text) follows it.
bool startsDashComment(std::string_view sql, std::size_t i) {
  if (sql.compare(i, 2, "--") != 0) return false;
  // "--" as the last two bytes is a comment; in "--x" or "a--1" the dashes are not, and they are
  // scanned as operators.
  if (i + 2 == sql.size()) return true;
  const auto next = static_cast<unsigned char>(sql[i + 2]);
  return next <= ' ' || next == 0x7f;
}

bool equalsIgnoringCase(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    // Only ASCII letters are folded, and upper must already be uppercase, so "Insert" matches
    // INSERT.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

}  // namespace

StatementShape ScanStatement(std::string_view sql) {
  StatementShape shape;
  const std::size_t n = sql.size();
  bool seenToken = false;      // any text besides blanks and comments
  bool afterSemicolon = false;  // a ';' outside strings and comments came
  bool several = false;         // something other than blanks/comments after it
  bool inLineComment = false;   // the last thing scanned was a line comment up to the end
  std::size_t i = 0;
  while (i < n) {
    const char c = sql[i];
    // This is cleared on every step, so it stays true only when a comment ran to the end without a
    // newline; "x #c\n" ends false.
    inLineComment = false;
    if (isBlank(c)) {
      ++i;
      continue;
    }
    if (c == '#' || startsDashComment(sql, i)) {
      const std::size_t eol = sql.find('\n', i);
      if (eol == std::string_view::npos) {
        inLineComment = true;
        i = n;
      } else {
        i = eol + 1;
      }
      continue;
    }
    if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      // The server runs what stands in /*! ... */ and /*M! ... */.
      if (i + 2 < n && (sql[i + 2] == '!' ||
                        ((sql[i + 2] == 'M' || sql[i + 2] == 'm') && i + 3 < n && sql[i + 3] == '!'))) {
        // Executable content is not scanned, so the shape stays not understood; a first word
        // already found is kept, unlike at the unterminated-string return below.
        return shape;
      }
      const std::size_t close = sql.find("*/", i + 2);
      if (close == std::string_view::npos) return shape;
      i = close + 2;
      continue;
    }
    // Any token after a ';' marks a second statement: "a;b" sets several, "a; -- c" does not.
    if (afterSemicolon) several = true;
    // This is checked before the first-word step, so ";" alone leaves firstWord empty yet makes
    // the text single, terminated and not empty.
    if (c == ';') {
      afterSemicolon = true;
      ++i;
      continue;
    }
    if (!seenToken) {
      seenToken = true;
      std::size_t end = i;
      while (end < n && isWordChar(sql[end])) ++end;
      shape.firstWord = sql.substr(i, end - i);
      // A text that starts with a quote or an operator gets an empty firstWord, and its first byte
      // is handled below.
      if (end > i) {
        i = end;
        continue;
      }
    }
    if (c == '\'' || c == '"' || c == '`') {
      // Strings take backslash escapes; all three take a doubled quote.
      const bool escapes = c != '`';
      std::size_t j = i + 1;
      for (;;) {
        if (j >= n) return StatementShape{};
        if (escapes && sql[j] == '\\') {
          // Skips the escaped byte; a backslash as the last byte pushes j past n, and the next
          // turn reports an unterminated string.
          j += 2;
          continue;
        }
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      i = j + 1;
      continue;
    }
    if (c == '\0') return StatementShape{};
    ++i;
  }
  // For "DELETE FROM t; -- x" the result is understood, single, terminated and endsInLineComment,
  // not empty, with firstWord DELETE.
  shape.understood = true;
  shape.endsInLineComment = inLineComment;
  shape.empty = !seenToken && !afterSemicolon;
  shape.single = !several;
  shape.terminated = shape.single && afterSemicolon;
  return shape;
}

std::vector<std::string_view> LeadingWords(std::string_view sql, std::size_t count) {
  std::vector<std::string_view> words;
  const std::size_t n = sql.size();
  std::size_t i = 0;
  while (i < n && words.size() < count) {
    const char c = sql[i];
    if (isBlank(c)) {
      ++i;
      continue;
    }
    if (c == '#' || startsDashComment(sql, i)) {
      const std::size_t eol = sql.find('\n', i);
      i = eol == std::string_view::npos ? n : eol + 1;
      continue;
    }
    if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      std::size_t j = i + 2;
      if (j < n && (sql[j] == 'M' || sql[j] == 'm') && j + 1 < n && sql[j + 1] == '!') ++j;
      if (j < n && sql[j] == '!') {
        // Executable: its text runs; the version number after '!' does not.
        ++j;
        while (j < n && sql[j] >= '0' && sql[j] <= '9') ++j;
        i = j;
        continue;
      }
      const std::size_t close = sql.find("*/", i + 2);
      // An unterminated ordinary comment ends the walk; the words found so far are returned.
      if (close == std::string_view::npos) break;
      i = close + 2;
      continue;
    }
    // This is skipped wherever it appears, since no state records being inside an executable
    // comment.
    if (c == '*' && i + 1 < n && sql[i + 1] == '/') {  // the end of an executable comment
      i += 2;
      continue;
    }
    // A quote, ';' or operator ends the walk, even when fewer than count words were found.
    if (!isWordChar(c)) break;
    std::size_t end = i;
    while (end < n && isWordChar(sql[end])) ++end;
    words.push_back(sql.substr(i, end - i));
    i = end;
  }
  return words;
}

bool IsPlainDataStatement(std::string_view sql) { return IsPlainDataStatement(ScanStatement(sql)); }

bool IsPlainDataStatement(const StatementShape& shape) {
  // single is set only after a full scan, so unterminated input and executable comments are
  // refused here.
  if (!shape.single) return false;
  static constexpr std::array<std::string_view, 4> kPlain = {"INSERT", "REPLACE", "UPDATE", "DELETE"};
  for (std::string_view keyword : kPlain) {
    if (equalsIgnoringCase(shape.firstWord, keyword)) return true;
  }
  return false;
}

}  // namespace tevra::db
