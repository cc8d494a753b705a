#pragma once

// The inverse of DecodeV2Credential, for tools/ (tevra-encode-credential) and tests: the system
// itself only decodes. Uses the same runtime key, so TEVRA_SECRETS_FILE applies.

#include <cstdint>
#include <string>
#include <string_view>

namespace tevra::crypto {

// "v2:" + Base64(IV || AES-256-CFB128(PKCS#7-padded utf8)), key SHA-256 of the runtime key.
// utf8 is the clear value's UTF-8 (the decoder converts it to Windows-874; check it with
// FitsWindows874 first if "?" must not appear). iv16: 16 bytes. Key material and the padded
// clear value live only in wiped buffers. Raises CryptoError ("Unable to lock memory", a bad
// secrets file).
std::string EncodeV2Credential(std::string_view utf8, const std::uint8_t* iv16);

// The same with a fresh random IV (gcry_randomize, GCRY_STRONG_RANDOM).
std::string EncodeV2Credential(std::string_view utf8);

}  // namespace tevra::crypto
