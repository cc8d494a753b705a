#pragma once

#include <string>

namespace tevra::crypto {

// Turns a stored credential into its clear value: the "v2:" form, the legacy
// hexadecimal form, or plain text (returned unchanged).
std::string DecodeCredential(const std::string& stored);

}  // namespace tevra::crypto
