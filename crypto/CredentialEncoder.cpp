/*
 * Builds a "v2:" credential. The runtime key is hashed with SHA-256 into an AES-256 key. The clear
 * value is PKCS#7-padded and encrypted in CFB mode under the given IV. The IV and the ciphertext
 * are then Base64-encoded after the "v2:" prefix.
 */
#include "CredentialEncoder.h"

#include <algorithm>
#include <vector>

#include "Base64.h"
#include "Gcrypt.h"
#include "KeyStoreV1Unit.h"
#include "SecureMemory.h"
#include "Secrets.h"

namespace tevra::crypto {

std::string EncodeV2Credential(std::string_view utf8, const std::uint8_t* iv16) {
  constexpr std::size_t kBlock = 16;
  // Both key buffers are locked before they hold anything.
  SecureBuffer key(kRuntimeKeySize, SecureBuffer::Lock::Yes);
  SecureBuffer aesKey(32, SecureBuffer::Lock::Yes);
  FillRuntimeKey(key.data());
  gcrypt::Digest(GCRY_MD_SHA256, key.data(), key.size(), aesKey.data());
  const gcrypt::Cipher aes = gcrypt::OpenCipher(GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_CFB, aesKey.data(), aesKey.size());

  // PKCS#7: 1 to 16 bytes, each holding the padding length.
  const std::size_t pad = kBlock - utf8.size() % kBlock;
  // For example, 5 bytes take 11 bytes of padding, and 16 bytes take a whole extra block of 16.
  // The buffer is wiped but not locked.
  SecureBuffer padded(utf8.size() + pad, SecureBuffer::Lock::No);
  std::copy(utf8.begin(), utf8.end(), padded.data());
  std::fill(padded.data() + utf8.size(), padded.data() + padded.size(), static_cast<std::uint8_t>(pad));

  // The IV leads the output, so the decoder can read it from the first 16 bytes.
  std::vector<std::uint8_t> block(kBlock + padded.size());
  std::copy(iv16, iv16 + kBlock, block.begin());
  gcrypt::SetIv(aes, iv16, kBlock);
  gcrypt::Encrypt(aes, block.data() + kBlock, padded.data(), padded.size());
  return "v2:" + Base64Encode(block.data(), block.size());
}

std::string EncodeV2Credential(std::string_view utf8) {
  // The library is initialised before its random generator is used.
  gcrypt::EnsureInitialised();
  std::uint8_t iv[16];
  gcry_randomize(iv, sizeof iv, GCRY_STRONG_RANDOM);
  return EncodeV2Credential(utf8, iv);
}

}  // namespace tevra::crypto
