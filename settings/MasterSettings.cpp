/*
 * Finds and reads the master's settings file. LocateIniFile picks the path. ReadMasterSettings
 * reads section SECURITY through TProfileReader, passes each text through the caller's decoder and
 * builds the header from the result. A file that cannot be read, or a decoding error, ends the
 * reading with a message in error instead of an exception.
 */
#include "MasterSettings.h"

#include <cstdlib>
#include <exception>
#include <filesystem>

#include "ProfileReader.h"

namespace tevra::app {
namespace {

// Uses "/etc" when the variable is unset or empty. Trailing slashes are removed so that appending
// "/name" gives a single slash, but a bare "/" is kept.
std::string folderOf(const char* variable) {
  const char* value = std::getenv(variable);
  std::string folder = value && *value ? value : "/etc";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace

std::string HeaderText(const TMasterSettings& settings) {
  return std::string(kDesignedHeader) + " " + settings.database + "@" + settings.server + "/" +
         settings.user;
}

std::string LocateIniFile() {
  const std::string common = folderOf("PROGRAMDATA") + "/TVR-WIN32.INI";
  // An error while checking the file counts as not found, so the system folder is used instead of
  // throwing.
  std::error_code ignored;
  if (std::filesystem::exists(common, ignored)) return common;
  return folderOf("WINDIR") + "/tvr-win32.INI";
}

TSettingsLoad ReadMasterSettings(const std::string& path, const TCredentialDecoder& decode) {
  TSettingsLoad load;
  const TProfileReader ini(path);
  constexpr const char* kSection = "SECURITY";
  switch (ini.fileStatus()) {
    case TSettingsFileRead::Status::Failed:
      load.error = "Cannot read the settings file " + path + ": " + ini.fileError();
      return load;
    // Missing falls through. Every read below gives its default, and each default still passes
    // through the decoder.
    case TSettingsFileRead::Status::Missing:
      load.notice = "Settings file " + path + " not found: using the default master settings";
      break;
    case TSettingsFileRead::Status::Read:
      if (!ini.HasSection(kSection))
        load.notice = "No section SECURITY in the settings file " + path +
                      ": using the default master settings";
      break;
  }
  try {
    load.settings.password = decode(ini.ReadString(kSection, "PASSWORD", ""));
    load.settings.user = decode(ini.ReadString(kSection, "USERNAME", "sa"));
    load.settings.server = decode(ini.ReadString(kSection, "DB_SERVER", "127.0.0.2"));
    load.settings.database = decode(ini.ReadString(kSection, "DB_NAME", "tvr"));
  } catch (const std::exception& e) {
    load.error = e.what();
    return load;
  }
  // A sign is no part of a port: "-5" would otherwise reach the client
  // library and fail every connection with a misleading message.
  load.settings.port = ParseUnsignedProfileInteger(ini.ReadString(kSection, "DB_PORT", ""), 0);
  // The header is built only after all four decodes succeed, so an earlier return leaves the
  // designed text alone.
  load.header = HeaderText(load.settings);
  return load;
}

}  // namespace tevra::app
