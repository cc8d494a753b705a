#include "EncryptionUtil.h"

namespace tevra::crypto {

// Placeholder until the decoders land: every value reads as plain text.
std::string DecodeCredential(const std::string& stored) { return stored; }

}  // namespace tevra::crypto
