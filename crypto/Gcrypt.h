#pragma once

// crypto/'s private layer over libgcrypt (not for use outside crypto/ and its tests).

#include <gcrypt.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace tevra::crypto::gcrypt {

// Checks the libgcrypt version and finishes its initialisation once per process (thread-safe;
// does nothing more when the application has already initialised libgcrypt itself).
void EnsureInitialised();

struct CipherCloser {
  // gcry_cipher_close wipes the whole context (key schedule, IV and chaining state) before it
  // frees it (libgcrypt's cipher.c, "we always want to wipe out the memory").
  void operator()(gcry_cipher_hd_t h) const noexcept { gcry_cipher_close(h); }
};
using Cipher = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, CipherCloser>;

// Opens a cipher handle and sets its key; raises CryptoError on a libgcrypt failure.
Cipher OpenCipher(int algorithm, int mode, const std::uint8_t* key, std::size_t keyLength);
void SetIv(const Cipher& cipher, const std::uint8_t* iv, std::size_t length);
// In-place or out-of-place; lengths must be whole blocks in ECB and CBC.
void Encrypt(const Cipher& cipher, std::uint8_t* out, const std::uint8_t* in, std::size_t length);
void Decrypt(const Cipher& cipher, std::uint8_t* out, const std::uint8_t* in, std::size_t length);

// Writes the digest of data (algorithm GCRY_MD_SHA1 or GCRY_MD_SHA256) to out, which must hold
// gcry_md_get_algo_dlen(algorithm) bytes. Goes through a gcry_md handle rather than
// gcry_md_hash_buffer because gcry_md_close wipes the hash state, which may hold key material.
void Digest(int algorithm, const std::uint8_t* data, std::size_t length, std::uint8_t* out);

}  // namespace tevra::crypto::gcrypt
