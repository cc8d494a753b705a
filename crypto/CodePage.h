#pragma once

// The program's 8-bit code page, Windows-874, to and from UTF-8. It stands for the system's
// ANSI code page of a Thai Windows installation and is a superset of TIS-620, the character set
// the database connections use.
// The credential decoder converts "v2:" values to it; the window and the terminal output
// convert database text from it to show Thai to a person. Pure functions, any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tevra::crypto {

// Windows-874 is taken as Windows converts it (see CodePage.cpp): besides ASCII, Thai and nine
// punctuation marks, the bytes 81-84, 86-90, 98-9F stand for U+0081.. U+009F and DB-DE, FC-FF
// for the private-use U+F8C1..U+F8C8.

// UTF-8 text to Windows-874 bytes. A character that Windows-874 lacks becomes "?", and so does
// each maximal ill-formed subsequence of the input (the Unicode "maximal subpart" practice:
// it would read as U+FFFD, which Windows-874 lacks). Never longer than the input.
std::string Utf8ToWindows874(std::string_view utf8);

// The same, appended to out. The decoder reserves out's capacity beforehand so that the clear
// value is never reallocated (and so never left behind in freed memory).
void AppendUtf8AsWindows874(std::string_view utf8, std::string& out);

// Windows-874 bytes to UTF-8 text, for display. The bytes that the published table leaves
// undefined (81-84, 86-90, 98-9F, DB-DE, FC-FF) become U+FFFD, never a control character.
std::string Windows874ToUtf8(std::string_view bytes);

// Whether utf8 is well-formed and every character of it has a Windows-874 byte, so that
// Utf8ToWindows874 makes no "?" of its own.
bool FitsWindows874(std::string_view utf8);

// One character: the Windows-874 byte of a Unicode scalar value, if it has one, and the
// character of a byte for display (U+FFFD for the bytes above).
std::optional<std::uint8_t> Windows874ByteOf(char32_t c);
char32_t Windows874CharOf(std::uint8_t byte);

}  // namespace tevra::crypto
