#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Connection.h"
#include "Version.h"

namespace tevra::app {

// The master the agent serves, read once at start-up and never written back:
// the master's login. Texts are clear (decoded) 8-bit texts; port 0 means the
// MySQL default, 3306.
using TMasterSettings = db::Login;

// The header's designed text, to which the master's identity is added.
inline constexpr const char* kDesignedHeader = " Tevra Replication Manager " TEVRA_SHORT_VERSION;

// The header: designed text, blank, database "@" server "/" user. The
// password never appears in it.
std::string HeaderText(const TMasterSettings& settings);

// The settings file the hospital client keeps: "TVR-WIN32.INI" in the common
// application-data folder ($PROGRAMDATA, else /etc) when that file exists,
// else "tvr-win32.INI" in the system folder ($WINDIR, else /etc), whether or
// not it exists (a missing file gives every default).
std::string LocateIniFile();

// Turns a stored text setting into its clear value; raises an error with a
// message when the stored text cannot be decoded.
using TCredentialDecoder = std::function<std::string(const std::string&)>;

struct TSettingsLoad {
  TMasterSettings settings;
  // The header, or the designed text alone when reading stopped on an error.
  std::string header = kDesignedHeader;
  // The message of the error that stopped the reading; the settings read
  // before it are kept, the others stay empty (port 0).
  std::optional<std::string> error;
  // Set when the file or its section SECURITY is missing, so the defaults
  // stand: one line naming the file looked for.
  std::optional<std::string> notice;
};

// Reads section SECURITY of the INI file at path: PASSWORD (default empty),
// USERNAME ("sa"), DB_SERVER ("127.0.0.2"), DB_NAME ("tvr"), in this order,
// each value or default passed once through the decoder; then DB_PORT (default
// 0), not decoded: decimal digits or hexadecimal after "0x", "0X" or "$", any
// other text 0. Never raises: a decoding error ends the reading and is
// returned in error. A file that exists but cannot be read (a folder, no
// permission, larger than kMaxSettingsFileBytes) is an error too, and nothing
// is read from it.
TSettingsLoad ReadMasterSettings(const std::string& path, const TCredentialDecoder& decode);

}  // namespace tevra::app
