/*
 * Converts Windows-874 text to UTF-8 through ICU, and from there to a QString.
 */
#include "CodePage.h"

#include <unicode/ucnv.h>

namespace tevra::app {

std::string CodePageToUtf8(std::string_view text) {
  if (text.empty()) return {};
  // Every Windows-874 byte becomes at most three UTF-8 bytes.
  std::string out(text.size() * 3 + 1, '\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length =
      ucnv_convert("UTF-8", "windows-874", out.data(), static_cast<int32_t>(out.size()),
                   text.data(), static_cast<int32_t>(text.size()), &status);
  // When the conversion fails, the result is one '?' per input byte, so the caller still gets text
  // of the input's length.
  if (U_FAILURE(status)) return std::string(text.size(), '?');
  // ucnv_convert returns the converted length, which excludes the terminator, so the oversized
  // buffer is cut back to it.
  out.resize(static_cast<std::size_t>(length));
  return out;
}

QString CodePageToQString(std::string_view text) {
  const std::string utf8 = CodePageToUtf8(text);
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

}  // namespace tevra::app
