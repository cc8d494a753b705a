#pragma once

// Base64 of crypto/ (standard alphabet of RFC 4648, "=" padding, no line breaks).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::crypto {

// Decodes by the rules of the stored "v2:" form (DecodeV2Credential), which differ from a
// library decoder's: an empty text or one whose length is not a multiple of 4 gives no bytes;
// padding is recognised by position (when the second-to-last character is outside the alphabet
// the last two count as padding, otherwise when the last one is outside it, the last one does),
// whatever those characters are; any other character outside the alphabet gives no bytes. The
// unused low bits of the last data character are ignored.
std::vector<std::uint8_t> Base64DecodeStoredForm(std::string_view text);

// Standard Base64 with "=" padding (for the "v2:" encoder).
std::string Base64Encode(const std::uint8_t* data, std::size_t length);

}  // namespace tevra::crypto
