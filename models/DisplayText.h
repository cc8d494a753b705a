#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace tevra::app {

// The program's texts are 8-bit Windows-874 (the Thai code page, a superset of
// TIS-620) from database to database; they become Unicode only where a person
// reads them: the window, the terminal, the status file.
std::string CodePageToUtf8(std::string_view text);
QString CodePageToQString(std::string_view text);

}  // namespace tevra::app
