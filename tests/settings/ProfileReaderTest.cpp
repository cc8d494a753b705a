/*
 * Checks TProfileReader, which reads INI text from a file or through fromText, and
 * ParseProfileInteger. Read returns std::nullopt for a key or section that is absent, while
 * ReadString and ReadInteger return the given fallback instead.
 */
#include <gtest/gtest.h>

#include "ProfileReader.h"

using tevra::app::ParseProfileInteger;
using tevra::app::TProfileReader;

// Only the first [Security] section counts, whatever its case or the blanks inside its brackets.
// Within it, the first DB_NAME wins over the later one, and a [General] key of the same name is
// never seen.
TEST(ProfileReader, ReadsValuesAsThePrivateProfileRulesGiveThem) {
  const TProfileReader ini = TProfileReader::fromText(
      "; hospital client settings\r\n"
      "[General]\r\n"
      "DB_NAME=not this one\r\n"
      "  [ Security ]  \r\n"
      "  db_name   =   tvr_main   \r\n"
      "PASSWORD=\"  secret with blanks  \"\r\n"
      "USERNAME='sa'\r\n"
      "DB_SERVER=\"half quoted\r\n"
      "QUOTES=\"\"inner\"\"\r\n"
      "EMPTY=\r\n"
      "EQUALS=a=b\r\n"
      "DB_NAME=second key of the name\r\n"
      "[SECURITY]\r\n"
      "PORTLESS=only in the repeated section\r\n");
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"DB_NAME", "tvr_main"},                 // names without regard to case, blanks dropped
      {"PASSWORD", "  secret with blanks  "},  // one pair of quotes removed, inner blanks kept
      {"USERNAME", "sa"},
      {"DB_SERVER", "\"half quoted"},  // an unpaired quote stays
      {"QUOTES", "\"inner\""},         // only one pair goes
      {"EMPTY", ""},
      {"EQUALS", "a=b"},
      {"PORTLESS", std::nullopt},  // the first section of a name wins
      {"MISSING", std::nullopt},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(ini.Read("SECURITY", key), expected) << key;
}

// A file that does not exist is read as empty rather than failing, and keys above the first
// section header belong to no section.
TEST(ProfileReader, MissingFileOrSectionGivesTheDefaults) {
  const TProfileReader none("/nonexistent/TVR-WIN32.INI");
  EXPECT_EQ(none.ReadString("SECURITY", "USERNAME", "sa"), "sa");
  EXPECT_EQ(none.ReadInteger("SECURITY", "DB_PORT", 0), 0);

  const TProfileReader other = TProfileReader::fromText("[OTHER]\nUSERNAME=admin\nDB_PORT=3307\n");
  EXPECT_EQ(other.ReadString("SECURITY", "USERNAME", "sa"), "sa");
  EXPECT_EQ(other.ReadInteger("SECURITY", "DB_PORT", 0), 0);

  const TProfileReader keysBeforeAnySection = TProfileReader::fromText("USERNAME=admin\n");
  EXPECT_EQ(keysBeforeAnySection.Read("SECURITY", "USERNAME"), std::nullopt);
}

// A 3000-character value comes back as its first 2047 characters.
TEST(ProfileReader, CutsValuesAt2047Characters) {
  const std::string longValue(3000, 'x');
  const TProfileReader ini = TProfileReader::fromText("[SECURITY]\nPASSWORD=" + longValue + "\n");
  EXPECT_EQ(ini.Read("SECURITY", "PASSWORD"), std::string(2047, 'x'));
}

// Values must fit a signed 32-bit integer: 2147483648 and the nine-digit 0xFFFFFFFFF overflow and
// give the fallback, while -2147483648 fits. That value is written as -2147483647 - 1 because the
// literal 2147483648 does not fit an int.
TEST(ProfileReader, ReadsIntegersInDecimalOrHexadecimalElseTheFallback) {
  const std::pair<const char*, std::int32_t> cases[] = {
      {"3306", 3306},
      {"0x0CEA", 3306},
      {"0X0cea", 3306},
      {"$CEA", 3306},
      {"-5", -5},
      {"+7", 7},
      {"0", 0},
      {"abc", 0},
      {"", 0},
      {"0x", 0},
      {"$", 0},
      {"33 06", 0},
      {"3306abc", 0},
      {"12.5", 0},
      {"2147483647", 2147483647},
      {"2147483648", 0},
      {"-2147483648", -2147483647 - 1},
      {"0xFFFFFFFFF", 0},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(ParseProfileInteger(text, 0), expected) << text;
}
