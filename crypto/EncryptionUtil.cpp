#include "EncryptionUtil.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "Base64.h"
#include "CodePage.h"
#include "CryptoError.h"
#include "Gcrypt.h"
#include "KeyStoreV1Unit.h"
#include "SecureMemory.h"
#include "Secrets.h"

namespace tevra::crypto {
namespace {

constexpr std::size_t kLegacyHeader = 32;
constexpr std::size_t kIdeaBlock = 8;
constexpr std::size_t kLegacyChunk = 8192;  // a multiple of kIdeaBlock
constexpr std::size_t kAesBlock = 16;
constexpr std::size_t kSha1Size = 20;
constexpr std::size_t kSha256Size = 32;
constexpr std::size_t kIdeaKeySize = 16;

// The name of the cipher that stands for the first "%" of the decoder's messages.
constexpr const char* kCipherName = "TAESCFB";

[[noreturn]] void InvalidInputLen(std::size_t length) {
  throw CryptoError(std::string(kCipherName) + ".DecryptPKCS7: Invalid InputLen=" + std::to_string(length));
}

[[noreturn]] void InvalidInput() { throw CryptoError(std::string(kCipherName) + ".DecryptPKCS7: Invalid Input"); }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// SHA-1 of the legacy passphrase (the secrets file's, else the built-in one) into digest, a
// 20-byte buffer; its first 16 bytes are the IDEA key.
void LegacyKey(SecureBuffer& digest) {
  const std::unique_ptr<SecretsFile> secrets = SecretsFile::FromEnvironment();
  if (secrets && secrets->HasLegacyPassphrase()) {
    gcrypt::Digest(GCRY_MD_SHA1, secrets->LegacyPassphrase(), secrets->LegacyPassphraseSize(), digest.data());
  } else {
    gcrypt::Digest(GCRY_MD_SHA1, reinterpret_cast<const std::uint8_t*>(kDefaultLegacyPassphrase),
                   sizeof kDefaultLegacyPassphrase - 1, digest.data());
  }
}

}  // namespace

bool IsHexText(const std::string& text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return HexDigitValue(c) >= 0; });
}

std::vector<std::uint8_t> HexToBytes(const std::string& text) {
  std::vector<std::uint8_t> out;
  out.reserve((text.size() + 1) / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigitValue(text[i]);
    const int low = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : 0;
    if (high < 0 || low < 0) throw std::invalid_argument("HexToBytes: not a hexadecimal digit");
    // An odd last digit stands alone: its own value, 0 to 15.
    out.push_back(static_cast<std::uint8_t>(i + 1 < text.size() ? (high << 4) | low : high));
  }
  return out;
}

std::string DecodeLegacyCredential(const std::string& stored) {
  std::string result;

  // IDEA keyed from SHA-1 of the passphrase; ECB gives the bare block cipher, and the CBC
  // chaining with the legacy form's partial-block rule is done here (libgcrypt's CBC has no such rule).
  // Locked where possible: this path raises no error of its own.
  SecureBuffer digest(kSha1Size, SecureBuffer::Lock::BestEffort);
  LegacyKey(digest);
  const gcrypt::Cipher idea = gcrypt::OpenCipher(GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_ECB, digest.data(), kIdeaKeySize);

  // X = IV = IDEA-encrypt(FF x 8). X and the keystream block live in a wiped buffer.
  SecureBuffer state(2 * kIdeaBlock, SecureBuffer::Lock::No);
  std::uint8_t* x = state.data();
  std::uint8_t* keystream = state.data() + kIdeaBlock;
  std::fill(x, x + kIdeaBlock, std::uint8_t{0xFF});
  gcrypt::Encrypt(idea, x, x, kIdeaBlock);

  // The stored bytes, without their header.
  const std::vector<std::uint8_t> d = HexToBytes(stored);
  if (d.size() <= kLegacyHeader) return result;
  const std::uint8_t* r = d.data() + kLegacyHeader;
  const std::size_t rSize = d.size() - kLegacyHeader;
  const std::size_t full = rSize / kIdeaBlock * kIdeaBlock;
  result.resize(rSize);  // the only allocation of the clear value: never grown afterwards
  auto* p = reinterpret_cast<std::uint8_t*>(result.data());

  // Full blocks, chunk by chunk with X carried: P = IDEA-decrypt(C) XOR X; X = C.
  for (std::size_t chunk = 0; chunk < full; chunk += kLegacyChunk) {
    const std::size_t n = std::min(kLegacyChunk, full - chunk);
    gcrypt::Decrypt(idea, p + chunk, r + chunk, n);
    for (std::size_t b = chunk; b < chunk + n; b += kIdeaBlock) {
      for (std::size_t k = 0; k < kIdeaBlock; ++k) p[b + k] ^= x[k];
      std::copy(r + b, r + b + kIdeaBlock, x);
    }
  }
  // A final partial block: XOR with the first bytes of IDEA-encrypt(X); X stays.
  if (const std::size_t rest = rSize - full; rest != 0) {
    gcrypt::Encrypt(idea, keystream, x, kIdeaBlock);
    for (std::size_t k = 0; k < rest; ++k) p[full + k] = static_cast<std::uint8_t>(r[full + k] ^ keystream[k]);
  }
  // `state` and `digest` are wiped by their destructors, the key schedule by the handle's.
  return result;
}

std::string DecodeV2Credential(const std::string& payload) {
  std::string result;
  // The key buffer, locked before anything is put in it; with it the AES key (its SHA-256),
  // which is key material too. Both are wiped and unlocked by their destructors on every path.
  SecureBuffer key(kRuntimeKeySize, SecureBuffer::Lock::Yes);
  SecureBuffer aesKey(kSha256Size, SecureBuffer::Lock::Yes);
  // The runtime key (built in, or the deployment's secrets file).
  FillRuntimeKey(key.data());
  // AES-256 under SHA-256 of the key; CFB uses only the forward cipher. The handle's context
  // (key schedule included) is wiped by gcry_cipher_close.
  gcrypt::Digest(GCRY_MD_SHA256, key.data(), key.size(), aesKey.data());
  const gcrypt::Cipher aes = gcrypt::OpenCipher(GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_CFB, aesKey.data(), aesKey.size());

  // B = IV || ciphertext.
  const std::vector<std::uint8_t> b = Base64DecodeStoredForm(payload);
  if (b.size() < kAesBlock || b.size() % kAesBlock != 0) InvalidInputLen(b.size());
  if (b.size() == kAesBlock) InvalidInput();

  // CFB-128: P = C XOR AES-encrypt(X), X = C, X starting at B[0..15] (libgcrypt's CFB mode
  // with full-block segments is exactly this).
  const std::size_t plainSize = b.size() - kAesBlock;
  SecureBuffer plain(plainSize, SecureBuffer::Lock::No);
  gcrypt::SetIv(aes, b.data(), kAesBlock);
  gcrypt::Decrypt(aes, plain.data(), b.data() + kAesBlock, plainSize);

  // Padding: only the last byte is examined; 0 drops nothing.
  const std::uint8_t n = plain[plainSize - 1];
  if (n > kAesBlock) InvalidInput();

  // UTF-8 to Windows-874, never longer than its input: reserved once, never reallocated.
  const std::string_view utf8(reinterpret_cast<const char*>(plain.data()), plainSize - n);
  result.reserve(utf8.size());
  AppendUtf8AsWindows874(utf8, result);
  return result;
}

bool IsLegacyForm(const std::string& text) {
  // More than the header's 64 digits: at least one digit of ciphertext.
  return IsHexText(text) && text.size() > 2 * kLegacyHeader;
}

std::string DecodeCredential(const std::string& stored) {
  if (stored.size() >= 3 && stored.compare(0, 3, "v2:") == 0) return DecodeV2Credential(stored.substr(3));
  // Hexadecimal digits that cannot be a legacy value (a header and nothing after it, or less) are
  // plain text that happens to look hexadecimal: an all-digit password, a database named "bb".
  // Decoding them would give the empty text, which no login could use.
  if (IsLegacyForm(stored)) return DecodeLegacyCredential(stored);
  return stored;
}

}  // namespace tevra::crypto
