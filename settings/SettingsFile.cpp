#include "SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tevra::app {
namespace {

TSettingsFileRead failed(int error) {
  TSettingsFileRead read;
  read.status = TSettingsFileRead::Status::Failed;
  read.error = std::strerror(error);
  return read;
}

// Closes the descriptor on every way out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

TSettingsFileRead ReadSettingsFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK: opening a FIFO that nobody writes must not hang the start.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return failed(errno);
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return failed(errno);
  if (S_ISDIR(info.st_mode)) return failed(EISDIR);

  TSettingsFileRead read;
  read.status = TSettingsFileRead::Status::Read;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // a FIFO without a writer: nothing more to come
      return failed(errno);
    }
    if (got == 0) break;
    if (read.text.size() + static_cast<std::size_t>(got) > maxBytes) {
      read = {};
      read.status = TSettingsFileRead::Status::Failed;
      read.error = "larger than " + std::to_string(maxBytes) + " bytes";
      return read;
    }
    read.text.append(buffer, static_cast<std::size_t>(got));
  }
  return read;
}

std::string_view WithoutByteOrderMark(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

}  // namespace tevra::app
