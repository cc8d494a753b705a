// tevra-encode-credential: prints the "v2:" form of one clear value.
//
//   printf '%s' 'the password' | tevra-encode-credential
//   tevra-encode-credential < file-holding-the-value
//
// The value is read from standard input only, never from arguments (which other users can see in
// the process list and which shells keep in their history). One final line break ("\n" or
// "\r\n") is dropped, so that `echo value |` works; the rest is taken as it is, as UTF-8. It
// must be well-formed UTF-8 made only of characters that Windows-874 has (the decoder turns any
// other into "?"). A fresh random IV every run. The runtime key is the program's, or
// TEVRA_SECRETS_FILE's runtime_key. The value is never printed or logged; errors say only what
// is wrong. Exit status: 0 done, 1 an error of the key or the secrets file, 2 bad input or usage.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "CodePage.h"
#include "CredentialEncoder.h"
#include "SecureMemory.h"

namespace {

constexpr std::size_t kMaxValue = 64 * 1024;

int Usage() {
  std::fputs("usage: tevra-encode-credential < value\n"
             "Reads one clear value (UTF-8) from standard input and prints its \"v2:\" form.\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
      Usage();
      return 0;
    }
    std::fputs("tevra-encode-credential: takes no arguments; give the value on standard input\n", stderr);
    return Usage();
  }

  // Read with read(2) into a wiped buffer: stdio would leave copies in its own buffers.
  tevra::crypto::SecureBuffer value(kMaxValue + 1, tevra::crypto::SecureBuffer::Lock::No);
  std::size_t size = 0;
  while (size < value.size()) {
    const ssize_t n = read(STDIN_FILENO, value.data() + size, value.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "tevra-encode-credential: cannot read standard input: %s\n", std::strerror(errno));
      return 2;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > kMaxValue) {
    std::fprintf(stderr, "tevra-encode-credential: the value is longer than %zu bytes\n", kMaxValue);
    return 2;
  }
  if (size > 0 && value[size - 1] == '\n') {
    --size;
    if (size > 0 && value[size - 1] == '\r') --size;
  }
  const std::string_view utf8(reinterpret_cast<const char*>(value.data()), size);
  if (!tevra::crypto::FitsWindows874(utf8)) {
    std::fputs("tevra-encode-credential: the value is not UTF-8 made only of characters that "
               "Windows-874 has (Thai, ASCII and a few marks); it would not decode to itself\n",
               stderr);
    return 2;
  }

  try {
    const std::string encoded = tevra::crypto::EncodeV2Credential(utf8);
    std::printf("%s\n", encoded.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tevra-encode-credential: %s\n", e.what());
    return 1;
  }
}
