#pragma once

#include <stdexcept>
#include <string>

namespace tevra::crypto {

// The one error type of crypto/. Its message is the whole contract: the decoder's errors carry
// exactly their fixed texts ("TAESCFB.DecryptPKCS7: Invalid InputLen=0",
// "TAESCFB.DecryptPKCS7: Invalid Input", "Unable to lock memory"); the secrets file's errors
// name the file and the problem. No message ever holds a secret or a decoded value.
class CryptoError : public std::runtime_error {
 public:
  explicit CryptoError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace tevra::crypto
