/*
 * Wraps libgcrypt for the crypto code. Each call that opens a handle first runs a one-time
 * initialisation. Cipher handles come back owned by a unique_ptr whose deleter closes them, and
 * any libgcrypt error becomes a CryptoError carrying libgcrypt's own text. Callers open a cipher
 * with its key, set the IV, then encrypt or decrypt; Digest opens, feeds, reads and closes its
 * hash handle within one call.
 */
#include "Gcrypt.h"

#include <cstring>
#include <mutex>
#include <string>

#include "CryptoError.h"

namespace tevra::crypto::gcrypt {
namespace {

// The message reads "libgcrypt <what>: <libgcrypt's text for err>"; being noreturn, it can end an
// if branch with nothing after it.
[[noreturn]] void Fail(const char* what, gcry_error_t err) {
  throw CryptoError(std::string("libgcrypt ") + what + ": " + gcry_strerror(err));
}

}  // namespace

void EnsureInitialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Returning here leaves every setting the application chose, secure memory included, as it is.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;  // the application did it
    // Checking against the header's GCRYPT_VERSION gives null when the linked library is older
    // than the headers this was compiled with.
    if (gcry_check_version(GCRYPT_VERSION) == nullptr)
      throw CryptoError("libgcrypt is older than " GCRYPT_VERSION);
    // crypto/ keeps its secrets in its own locked, wiped buffers (SecureMemory.h) and never asks
    // libgcrypt for secure memory, so libgcrypt's pool (and its warnings) are not needed.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

Cipher OpenCipher(int algorithm, int mode, const std::uint8_t* key, std::size_t keyLength) {
  EnsureInitialised();
  gcry_cipher_hd_t raw = nullptr;
  if (gcry_error_t err = gcry_cipher_open(&raw, algorithm, mode, 0)) Fail("cipher open", err);
  // The handle is owned before setkey runs, so a failed key setting still closes it when Fail
  // throws.
  Cipher cipher(raw);
  if (gcry_error_t err = gcry_cipher_setkey(raw, key, keyLength)) Fail("cipher key", err);
  return cipher;
}

void SetIv(const Cipher& cipher, const std::uint8_t* iv, std::size_t length) {
  if (gcry_error_t err = gcry_cipher_setiv(cipher.get(), iv, length)) Fail("cipher IV", err);
}

void Encrypt(const Cipher& cipher, std::uint8_t* out, const std::uint8_t* in, std::size_t length) {
  // An empty range returns before libgcrypt sees it.
  if (length == 0) return;
  if (gcry_error_t err = gcry_cipher_encrypt(cipher.get(), out, length, in, length))
    Fail("encrypt", err);
}

void Decrypt(const Cipher& cipher, std::uint8_t* out, const std::uint8_t* in, std::size_t length) {
  if (length == 0) return;
  if (gcry_error_t err = gcry_cipher_decrypt(cipher.get(), out, length, in, length))
    Fail("decrypt", err);
}

void Digest(int algorithm, const std::uint8_t* data, std::size_t length, std::uint8_t* out) {
  EnsureInitialised();
  gcry_md_hd_t md = nullptr;
  if (gcry_error_t err = gcry_md_open(&md, algorithm, 0)) Fail("hash open", err);
  gcry_md_write(md, data, length);
  const unsigned char* digest = gcry_md_read(md, algorithm);
  // The digest length comes from the algorithm, so out must already hold that many bytes.
  if (digest != nullptr) std::memcpy(out, digest, gcry_md_get_algo_dlen(algorithm));
  gcry_md_close(md);  // wipes the hash context, digest included
  // The missing digest is raised only after the close, so the handle is not left open.
  if (digest == nullptr) throw CryptoError("libgcrypt hash read failed");
}

}  // namespace tevra::crypto::gcrypt
