/*
 * Checks how LocateIniFile picks the settings file and how ReadMasterSettings turns it into a
 * TSettingsLoad: settings, a header line, an optional error and an optional notice. The
 * SettingsFolders fixture points PROGRAMDATA and WINDIR at two empty temporary folders for each
 * test and restores the old values afterwards, so LocateIniFile searches the common folder first
 * and the system folder second. Tests write a file with write and read it back with read, which
 * uses the real credential decoder. Some tests instead call ReadMasterSettings with a decoder of
 * their own to watch which values pass through it.
 */
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "EncryptionUtil.h"
#include "MasterSettings.h"
#include "SettingsFile.h"

using namespace tevra::app;

namespace {

// Points the two settings folders at empty scratch folders for one test.
class SettingsFolders : public ::testing::Test {
 protected:
  // The old values must be saved before setenv overwrites them, or TearDown could not restore
  // them. ASSERT_TRUE ends the test at once when either temporary folder could not be made.
  void SetUp() override {
    ASSERT_TRUE(common.isValid() && system.isValid());
    save("PROGRAMDATA", savedProgramData);
    save("WINDIR", savedWindir);
    setenv("PROGRAMDATA", common.path().toLocal8Bit().constData(), 1);
    setenv("WINDIR", system.path().toLocal8Bit().constData(), 1);
  }
  // A variable that was unset before the test is unset again, rather than left pointing at a
  // deleted folder.
  void TearDown() override {
    restore("PROGRAMDATA", savedProgramData);
    restore("WINDIR", savedWindir);
  }

  // Binary mode keeps \r\n, byte-order marks and UTF-16 bytes exactly as given. The stream
  // truncates any earlier file of the same name, so a test can rewrite one file case after case.
  static std::string write(const QTemporaryDir& folder, const std::string& name,
                           const std::string& text) {
    const std::string path = folder.filePath(QString::fromStdString(name)).toStdString();
    // The temporary stream is closed, and its text flushed, at the end of this statement, before
    // the path is handed to a reader.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static TSettingsLoad read(const std::string& path) {
    return ReadMasterSettings(path, tevra::crypto::DecodeCredential);
  }

  QTemporaryDir common;
  QTemporaryDir system;

 private:
  // Leaves `to` empty when the variable is unset, which restore reads as "unset it again".
  static void save(const char* name, std::optional<std::string>& to) {
    if (const char* value = std::getenv(name)) to = value;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  std::optional<std::string> savedProgramData;
  std::optional<std::string> savedWindir;
};

}  // namespace

// With both folders empty, the system folder's path is returned although no file is there, and the
// reader falls back to its defaults. The header is built as database@server/user from those
// defaults.
TEST_F(SettingsFolders, NoIniAnywhereGivesTheDefaultsAndTheirHeader) {
  const std::string path = LocateIniFile();
  EXPECT_EQ(path, system.filePath("tvr-win32.INI").toStdString())
      << "the second place is taken without testing it";
  const TSettingsLoad load = read(path);
  EXPECT_FALSE(load.error);
  EXPECT_EQ(load.settings.password, "");
  EXPECT_EQ(load.settings.user, "sa");
  EXPECT_EQ(load.settings.server, "127.0.0.2");
  EXPECT_EQ(load.settings.database, "tvr");
  EXPECT_EQ(load.settings.port, 0);
  EXPECT_EQ(load.header, " Tevra Replication Manager 5.0 tvr@127.0.0.2/sa");
}

// The system file is written first to show that it is found when it is alone. Once the common
// folder has a file too, the common file is read instead.
TEST_F(SettingsFolders, IniInTheCommonFolderWinsOverTheSystemFolder) {
  write(system, "tvr-win32.INI", "[SECURITY]\nDB_NAME=second\n");
  EXPECT_EQ(read(LocateIniFile()).settings.database, "second");

  write(common, "TVR-WIN32.INI", "[SECURITY]\nDB_NAME=first\n");
  EXPECT_EQ(read(LocateIniFile()).settings.database, "first");
}

// With both variables unset, both folders become /etc, so the result is one of the two spellings
// the other tests use for the two folders.
TEST_F(SettingsFolders, UnsetFoldersStandForEtc) {
  unsetenv("PROGRAMDATA");
  unsetenv("WINDIR");
  const std::string path = LocateIniFile();
  EXPECT_TRUE(path == "/etc/TVR-WIN32.INI" || path == "/etc/tvr-win32.INI") << path;
}

// The port takes hexadecimal as 0x0CEA or $CEA (both 3306), and text that is not a number gives 0.
// The section name matches without regard to case, and a file without a SECURITY section leaves
// every default in place.
TEST_F(SettingsFolders, PlainValuesAndThePortAreRead) {
  struct Case {
    std::string ini;
    TMasterSettings expected;
  };
  const Case cases[] = {
      {"[SECURITY]\nDB_SERVER=dbhost1\nDB_NAME=hosxp\nUSERNAME=admin\nPASSWORD=pw\nDB_PORT="
       "0x0CEA\n",
       {"dbhost1", "hosxp", "admin", "pw", 3306}},
      {"[security]\nDB_PORT=$CEA\n", {"127.0.0.2", "tvr", "sa", "", 3306}},
      {"[SECURITY]\nDB_PORT=abc\n", {"127.0.0.2", "tvr", "sa", "", 0}},
      {"[SECURITY]\nDB_PORT=3307\n", {"127.0.0.2", "tvr", "sa", "", 3307}},
      // Blanks and one pair of quotes around a value go; blanks inside the quotes stay.
      {"[SECURITY]\nDB_NAME =  \" tvr main \"  \nUSERNAME='sa'\n",
       {"127.0.0.2", " tvr main ", "sa", "", 0}},
      {"[OTHER]\nDB_NAME=elsewhere\n", {"127.0.0.2", "tvr", "sa", "", 0}},
  };
  // Each case rewrites the same file in the common folder, the folder LocateIniFile searches
  // first.
  for (const Case& c : cases) {
    const TSettingsLoad load = read(write(common, "TVR-WIN32.INI", c.ini));
    // GoogleTest builds the message only when the expectation fails, so *load.error is
    // dereferenced only when an error is present.
    EXPECT_FALSE(load.error) << c.ini << *load.error;
    EXPECT_EQ(load.settings.server, c.expected.server) << c.ini;
    EXPECT_EQ(load.settings.database, c.expected.database) << c.ini;
    EXPECT_EQ(load.settings.user, c.expected.user) << c.ini;
    EXPECT_EQ(load.settings.password, c.expected.password) << c.ini;
    EXPECT_EQ(load.settings.port, c.expected.port) << c.ini;
  }
}

// The legacy form is a long run of hexadecimal digits, and the v2 form is "v2:" followed by
// base64; both go through DecodeCredential. DB_SERVER holds USERNAME's stored value wrapped in
// blanks and quotes, and must decode to the same text.
TEST_F(SettingsFolders, LegacyAndV2FormsAreDecoded) {
  const std::string path = write(
      common, "TVR-WIN32.INI",
      "[SECURITY]\n"
      "PASSWORD=000152A43A7EFE4A891A3D09E6339582FACE11C22266F19E47C1F923E5C6A476EF25E4375452C173\n"
      "USERNAME=v2:EBESExQVFhcYGRobHB0eHwX6vt+k3Bwxy3SsNZJaDKc=\n"
      "DB_NAME=000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
      "D70F372B7172A08A40D460CE829A\n"
      "DB_SERVER=  \"v2:EBESExQVFhcYGRobHB0eHwX6vt+k3Bwxy3SsNZJaDKc=\"  \n");
  const TSettingsLoad load = read(path);
  ASSERT_FALSE(load.error) << *load.error;
  EXPECT_EQ(load.settings.password, "hospital");
  EXPECT_EQ(load.settings.user, "sa");
  EXPECT_EQ(load.settings.database, "tvr_admin#2024");
  EXPECT_EQ(load.settings.server, "sa") << "blanks and quotes go before decoding";
}

// The decoder sees the password, user, server and database in that order, defaults included: the
// password's empty default and the user's "sa" both pass through it, while DB_PORT never does. The
// header is built from the decoded values, as the angle brackets show.
TEST_F(SettingsFolders, EachTextSettingIsDecodedOnceInOrderDefaultsIncluded) {
  const std::string path =
      write(common, "TVR-WIN32.INI", "[SECURITY]\nDB_SERVER=db1\nDB_PORT=12\n");
  std::vector<std::string> seen;
  const TSettingsLoad load = ReadMasterSettings(path, [&](const std::string& stored) {
    seen.push_back(stored);
    return "<" + stored + ">";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"", "sa", "db1", "tvr"}));
  EXPECT_EQ(load.settings.server, "<db1>");
  EXPECT_EQ(load.settings.port, 12) << "the port is not decoded";
  EXPECT_EQ(load.header, " Tevra Replication Manager 5.0 <tvr>@<db1>/<sa>");
}

// The decoder throws on USERNAME, and its message becomes the error. The password read before it
// stays, but nothing after it is read: the user and server stay empty instead of taking defaults,
// and the port stays 0 although the file gives 3307. The header then holds only its fixed text.
TEST_F(SettingsFolders, DecodingErrorStopsTheReadingAndKeepsWhatWasRead) {
  const std::string path =
      write(common, "TVR-WIN32.INI", "[SECURITY]\nPASSWORD=pw\nUSERNAME=v2:\nDB_PORT=3307\n");
  const TSettingsLoad load = ReadMasterSettings(path, [](const std::string& stored) -> std::string {
    if (stored == "v2:") throw std::runtime_error("TAESCFB.DecryptPKCS7: Invalid InputLen=0");
    return stored;
  });
  ASSERT_TRUE(load.error);
  EXPECT_EQ(*load.error, "TAESCFB.DecryptPKCS7: Invalid InputLen=0");
  EXPECT_EQ(load.settings.password, "pw");
  EXPECT_EQ(load.settings.user, "");
  EXPECT_EQ(load.settings.server, "");
  EXPECT_EQ(load.settings.port, 0);
  EXPECT_EQ(load.header, " Tevra Replication Manager 5.0");
}

// A directory, an endless device, a file one byte over the limit and, when not running as root, a
// file with no permissions are each tried. Each gives an error naming the path and the reason, no
// notice, and empty settings.
TEST_F(SettingsFolders, FileThatCannotBeReadIsAnErrorNamingItAndNothingIsRead) {
  const std::string folder = common.path().toStdString();
  // A file just over the limit, of settings that would otherwise be read.
  std::string huge = "[SECURITY]\nDB_NAME=huge\n";
  // With the limit of 1048576 that the error messages give, the 24-byte head plus 1048553
  // semicolons makes 1048577 bytes, one past the limit.
  huge += std::string(kMaxSettingsFileBytes + 1 - huge.size(), ';');
  const std::string tooLarge = write(common, "large.INI", huge);
  struct Case {
    std::string path;
    std::string reason;
  };
  std::vector<Case> cases = {
      {folder, "Is a directory"},
      {"/dev/zero", "larger than 1048576 bytes"},
      {tooLarge, "larger than 1048576 bytes"},
  };
  if (geteuid() != 0) {  // root reads every file
    const std::string locked = write(common, "locked.INI", "[SECURITY]\nDB_NAME=locked\n");
    ::chmod(locked.c_str(), 0);
    cases.push_back({locked, "Permission denied"});
  }
  for (const Case& c : cases) {
    const TSettingsLoad load = read(c.path);
    ASSERT_TRUE(load.error) << c.path;
    EXPECT_EQ(*load.error, "Cannot read the settings file " + c.path + ": " + c.reason);
    EXPECT_FALSE(load.notice) << c.path;
    EXPECT_EQ(load.settings.user, "") << "no default stands in for a file that is there";
    EXPECT_EQ(load.settings.database, "");
    EXPECT_EQ(load.header, " Tevra Replication Manager 5.0");
  }

  // Dropping one semicolon leaves exactly the limit. The semicolons form one comment line after
  // the settings, so DB_NAME is still read.
  huge.resize(kMaxSettingsFileBytes);
  const TSettingsLoad atTheLimit = read(write(common, "limit.INI", huge));
  EXPECT_FALSE(atTheLimit.error);
  EXPECT_EQ(atTheLimit.settings.database, "huge") << "a file of exactly the limit is read";
}

// A missing file and a file without the section both give a notice naming the path, and the
// defaults stay in place; an empty file counts as one without the section. A file whose section is
// spelled [Security] gives no notice.
TEST_F(SettingsFolders, MissingFileOrSectionIsNoticedByNameAndTheDefaultsStand) {
  const std::string missing = system.filePath("tvr-win32.INI").toStdString();
  const std::string otherSection = write(common, "other.INI", "[OTHER]\nDB_NAME=elsewhere\n");
  const std::string empty = write(common, "empty.INI", "");
  const std::string present = write(common, "present.INI", "[Security]\nDB_NAME=x\n");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {missing, "Settings file " + missing + " not found: using the default master settings"},
      {otherSection, "No section SECURITY in the settings file " + otherSection +
                         ": using the default master settings"},
      {empty, "No section SECURITY in the settings file " + empty +
                  ": using the default master settings"},
      {present, std::nullopt},
  };
  for (const auto& [path, notice] : cases) {
    const TSettingsLoad load = read(path);
    EXPECT_FALSE(load.error) << path;
    EXPECT_EQ(load.notice, notice) << path;
    // The default header is checked only where the defaults stand.
    if (notice) {
      EXPECT_EQ(load.header, " Tevra Replication Manager 5.0 tvr@127.0.0.2/sa");
    }
  }
}

// A UTF-8 byte-order mark before the section name must not stop the section from matching, and
// \r\n line ends are read as line ends.
TEST_F(SettingsFolders, LeadingByteOrderMarkIsSkipped) {
  const TSettingsLoad load = read(write(
      common, "TVR-WIN32.INI", "\xEF\xBB\xBF[SECURITY]\r\nDB_SERVER=dbhost1\r\nDB_NAME=hosxp\r\n"));
  EXPECT_FALSE(load.notice) << *load.notice;
  EXPECT_EQ(load.settings.server, "dbhost1");
  EXPECT_EQ(load.settings.database, "hosxp");
}

// ProfileReaderTest shows ParseProfileInteger reading -5 and +7, but here any sign gives 0,
// including a sign after 0x or $. Blanks around the number are dropped, and an empty value also
// gives 0.
TEST_F(SettingsFolders, PortWithASignOrOtherTextReadsAsZero) {
  const std::pair<const char*, std::int32_t> cases[] = {
      {"3307", 3307}, {"  3307  ", 3307}, {"0x0CEB", 3307}, {"$ceb", 3307}, {"-5", 0},
      {"+5", 0},      {"-1", 0},          {"+0", 0},        {"0x-5", 0},    {"$+5", 0},
      {"3 307", 0},   {"3307.0", 0},      {"", 0},
  };
  for (const auto& [text, expected] : cases) {
    const TSettingsLoad load =
        read(write(common, "TVR-WIN32.INI", std::string("[SECURITY]\nDB_PORT=") + text + "\n"));
    EXPECT_EQ(load.settings.port, expected) << text;
  }
}

namespace {

// A text as Notepad saves it as "Unicode" (UTF-16 little-endian) or "Unicode big endian", with
// its byte-order mark. utf8 holds characters of the Basic Multilingual Plane only.
std::string Utf16(const std::string& utf8, bool bigEndian = false) {
  // The byte-order mark comes first: FE FF for big-endian, FF FE for little-endian.
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  const QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  for (const QChar c : text) {
    // Each UTF-16 unit is split into its two bytes. For example, 'A' (0x0041) becomes 41 00 in
    // little-endian order and 00 41 in big-endian order.
    const char high = static_cast<char>(c.unicode() >> 8), low = static_cast<char>(c.unicode() & 0xFF);
    out += bigEndian ? std::string{high, low} : std::string{low, high};
  }
  return out;
}

}  // namespace

// These values are valid hexadecimal, yet each reaches the settings unchanged, and the header
// shows them as bb@dbhost1/cafe.
TEST_F(SettingsFolders, HexadecimalLookingPlainValuesAreUsedAsWritten) {
  // Too short to be the legacy form (which needs more than its 64-digit header): plain text.
  const TSettingsLoad load = read(write(common, "TVR-WIN32.INI",
                                        "[SECURITY]\nPASSWORD=20241231\nUSERNAME=cafe\n"
                                        "DB_SERVER=dbhost1\nDB_NAME=bb\n"));
  ASSERT_FALSE(load.error) << *load.error;
  EXPECT_EQ(load.settings.password, "20241231");
  EXPECT_EQ(load.settings.user, "cafe");
  EXPECT_EQ(load.settings.database, "bb");
  EXPECT_EQ(load.header, " Tevra Replication Manager 5.0 bb@dbhost1/cafe");
}

// The same text is written in both byte orders. After decoding from UTF-16, the values are
// converted to Windows-874, where any character the code page lacks becomes '?'.
TEST_F(SettingsFolders, Utf16FileIsReadInTheProgramsCodePage) {
  const std::string ini =
      "[SECURITY]\r\nDB_SERVER=dbhost1\r\nDB_NAME=hosxp\r\nUSERNAME=\xE0\xB8\xA3\xE0\xB8\xAB"
      "\r\nPASSWORD=caf\xC3\xA9\r\nDB_PORT=3307\r\n";
  for (const bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "big endian" : "little endian");
    const TSettingsLoad load = read(write(common, "TVR-WIN32.INI", Utf16(ini, bigEndian)));
    ASSERT_FALSE(load.error) << *load.error;
    EXPECT_FALSE(load.notice) << *load.notice;
    EXPECT_EQ(load.settings.server, "dbhost1");
    EXPECT_EQ(load.settings.database, "hosxp");
    EXPECT_EQ(load.settings.user, "\xC3\xCB") << "Thai in Windows-874";
    EXPECT_EQ(load.settings.password, "caf?") << "a character Windows-874 lacks";
    EXPECT_EQ(load.settings.port, 3307);
  }
}

// Each bad file fails as a whole with the same reason. The surrogate bytes are written low byte
// first, to match the little-endian mark of good.
TEST_F(SettingsFolders, Utf16FileThatIsNotValidIsRefusedWithItsReason) {
  const std::string good = Utf16("[SECURITY]\r\nDB_NAME=hosxp\r\n");
  const std::pair<const char*, std::string> cases[] = {
      {"odd number of bytes", good + "x"},
      {"a low surrogate alone", good + std::string("\x00\xDC", 2)},
      {"a high surrogate at the end", good + std::string("\x3D\xD8", 2)},
      {"a high surrogate before a letter", good + std::string("\x3D\xD8" "a\x00", 4)},
  };
  for (const auto& [what, text] : cases) {
    const std::string path = write(common, "TVR-WIN32.INI", text);
    const TSettingsLoad load = read(path);
    ASSERT_TRUE(load.error) << what;
    EXPECT_EQ(*load.error, "Cannot read the settings file " + path + ": not valid UTF-16 text")
        << what;
  }
  // A pair of surrogates is one character (outside the code page: "?").
  const TSettingsLoad pair = read(write(
      common, "TVR-WIN32.INI",
      Utf16("[SECURITY]\r\nDB_NAME=x") + std::string("\x3D\xD8\x00\xDE", 4) + Utf16("y\r\n").substr(2)));
  // The surrogate pair is spliced between two Utf16 pieces; substr(2) drops the second piece's
  // byte-order mark, so the file has only the one at its start.
  ASSERT_FALSE(pair.error) << *pair.error;
  EXPECT_EQ(pair.settings.database, "x?y");
}
