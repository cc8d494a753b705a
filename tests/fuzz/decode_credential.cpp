// libFuzzer target for DecodeCredential , whose input comes from an INI file that
// a person edits. Built by scripts/fuzz-credential.sh with clang and
// -fsanitize=fuzzer,address,undefined; crypto_tests also runs it over the seeds and random inputs.
//
// The first byte of the input picks how the rest reaches the decoder, so that every path gets
// deep coverage without the fuzzer having to invent well-formed Base64 or hexadecimal:
//   0 the rest as it is (as a person might type it)
//   1 "v2:" + Base64 of the rest (reaches AES, the padding byte and the UTF-8 conversion)
//   2 the rest in hexadecimal (the legacy path), with one odd digit when the byte is 6
//   3 the code-page conversions alone
// Beyond the sanitizers' findings it checks the results the decoder promises, and aborts when one
// does not hold.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Base64.h"
#include "CodePage.h"
#include "CryptoError.h"
#include "EncryptionUtil.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string HexOf(const std::uint8_t* data, std::size_t size) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

bool IsDecoderError(const std::string& message, std::size_t base64Bytes) {
  return message == "TAESCFB.DecryptPKCS7: Invalid Input" ||
         message == "TAESCFB.DecryptPKCS7: Invalid InputLen=" + std::to_string(base64Bytes);
}

void FuzzDecode(const std::string& stored) {
  const bool v2 = stored.compare(0, 3, "v2:") == 0;
  const bool hex = !v2 && tevra::crypto::IsHexText(stored);
  std::size_t base64Bytes = 0;
  if (v2) base64Bytes = tevra::crypto::Base64DecodeStoredForm(std::string_view(stored).substr(3)).size();
  try {
    const std::string clear = tevra::crypto::DecodeCredential(stored);
    if (v2) {
      // B = IV + a positive multiple of 16; at most 16 bytes dropped; UTF-8 shrinks or keeps.
      Check(base64Bytes >= 32 && base64Bytes % 16 == 0 && clear.size() <= base64Bytes - 16);
    } else if (hex && stored.size() > 64) {
      // A legacy value: the header's 32 bytes dropped, one byte out per byte in.
      Check(clear.size() == (stored.size() + 1) / 2 - 32);
    } else {
      // Plain text, hexadecimal text too short to be a legacy value included.
      Check(clear == stored);
    }
  } catch (const tevra::crypto::CryptoError& e) {
    Check(v2 && IsDecoderError(e.what(), base64Bytes));  // only "v2:" raises, and only these
  }
}

void FuzzCodePage(const std::string& bytes) {
  const std::string cp = tevra::crypto::Utf8ToWindows874(bytes);
  Check(cp.size() <= bytes.size());
  if (tevra::crypto::FitsWindows874(bytes)) Check(tevra::crypto::Utf8ToWindows874(bytes) == cp);
  // Windows-874 -> UTF-8 -> Windows-874 keeps every defined byte and makes "?" of the others.
  const std::string back = tevra::crypto::Utf8ToWindows874(tevra::crypto::Windows874ToUtf8(bytes));
  Check(back.size() == bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    Check(back[i] == (tevra::crypto::Windows874CharOf(b) == U'\ufffd' ? '?' : bytes[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    FuzzDecode("");
    return 0;
  }
  const std::uint8_t mode = data[0];
  const std::uint8_t* rest = data + 1;
  const std::size_t restSize = size - 1;
  const std::string text(reinterpret_cast<const char*>(rest), restSize);
  switch (mode % 4) {
    case 0:
      FuzzDecode(text);
      break;
    case 1:
      FuzzDecode("v2:" + tevra::crypto::Base64Encode(rest, restSize));
      break;
    case 2: {
      std::string hex = HexOf(rest, restSize);
      if (mode == 6 && !hex.empty()) hex.pop_back();
      FuzzDecode(hex);
      break;
    }
    default:
      FuzzCodePage(text);
      break;
  }
  return 0;
}
