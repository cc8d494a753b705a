/*
 * Converts Windows-874 bytes to UTF-8 through the code page routine, then wraps that UTF-8 in a
 * QString.
 */
#include "DisplayText.h"

#include "CodePage.h"

namespace tevra::app {

std::string CodePageToUtf8(std::string_view text) { return crypto::Windows874ToUtf8(text); }

QString CodePageToQString(std::string_view text) {
  const std::string utf8 = CodePageToUtf8(text);
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

}  // namespace tevra::app
