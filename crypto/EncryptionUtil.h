#pragma once

// Stored credential decoding: the "v2:" form, the legacy hexadecimal form and plain text.

#include <cstdint>
#include <string>
#include <vector>

namespace tevra::crypto {

// Turns a stored credential into its clear value (8-bit text in Windows-874, any byte possible):
// "v2:" + Base64 -> DecodeV2Credential of the rest; else a legacy value (IsLegacyForm) -> legacy
// form; else the text unchanged (the empty text, and hexadecimal text of 64 digits or fewer,
// included).
// Raises CryptoError, with its fixed messages ("TAESCFB.DecryptPKCS7: Invalid InputLen=N",
// "TAESCFB.DecryptPKCS7: Invalid Input", "Unable to lock memory"), only on the "v2:" path; and,
// also, on the "v2:" or legacy path when TEVRA_SECRETS_FILE names a bad secrets file
// (Secrets.h). The clear value is never logged. No state; safe on any thread.
std::string DecodeCredential(const std::string& stored);

// The steps of DecodeCredential. Nothing but DecodeCredential and the tests call them.

// False for the empty text; true when every character is 0-9, A-F or a-f.
bool IsHexText(const std::string& text);

// Whether the text is valid in the legacy form: hexadecimal (IsHexText) and longer than the
// form's 32-byte header (64 digits), so that it carries at least one digit of ciphertext. Every
// value the legacy encoder wrote has a header and a non-empty ciphertext; shorter hexadecimal
// text decodes to the empty text and is taken as plain text instead.
bool IsLegacyForm(const std::string& text);

// Two characters per byte, high digit first; an odd last character gives one byte of its own
// value (0 to 15). REQUIRES: IsHexText(text) or text empty; raises std::invalid_argument for any
// other character.
std::vector<std::uint8_t> HexToBytes(const std::string& text);

// IDEA-CBC with the key from the SHA-1 of the legacy passphrase; the 32-byte header skipped; a
// final partial block XORed with IDEA-encrypt of the last ciphertext block. The decrypted bytes
// as they are. REQUIRES: IsHexText(stored). Never an error of its own.
std::string DecodeLegacyCredential(const std::string& stored);

// Base64 (the form's own rules), then AES-256-CFB128 under SHA-256 of the runtime key, PKCS#7 length
// byte checked only for > 16, UTF-8 to Windows-874 with "?". payload is the text after "v2:".
// The runtime key lives only in a locked buffer that is wiped and unlocked before return, error
// or not.
std::string DecodeV2Credential(const std::string& payload);

}  // namespace tevra::crypto
