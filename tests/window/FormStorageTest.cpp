/*
 * Tests the settings file type TIniFile and the main window state that TFormStorage keeps in it.
 * TIniFile parses text into sections and keys matched without regard to case, keeps the first of
 * repeated keys, writes CRLF text, and loads and saves files held to kMaxSettingsFileBytes; a save
 * that would pass the limit leaves entries out and reports how many. TFormStorage::save writes the
 * [MainForm] keys for a placement, the screen metrics and the check box, and TFormStorage::restore
 * reads them back against a screen and the window's designed placement, returning an optional
 * placement, the check box state and an error text. Most restore tests go through restoreFrom with
 * a 1920x1080, 96 dpi screen.
 */
#include "FormStorage.h"
#include "SettingsFile.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tevra::app {
namespace {

// The screen size yields the "(1920x1080)" suffix of the screen-size variant keys.
const TScreenMetrics kScreen{QSize(1920, 1080), 96};

// Left 595 and top 261 with size 729 by 557; stored as left,top,right,bottom this is
// 595,261,1324,818, because right is left plus width.
TWindowPlacement designed() {
  TWindowPlacement placement;
  placement.normal = QRect(595, 261, 729, 557);
  return placement;
}

// Parses the text and restores against the given screen, with the designed placement as the
// window's current one.
TRestoredState restoreFrom(const char* text, const TScreenMetrics& screen = kScreen) {
  return TFormStorage::restore(TIniFile::parse(text), screen, designed());
}

TEST(IniFile, MatchesNamesWithoutCaseAndStripsBlanksAndQuotes) {
  const TIniFile ini = TIniFile::parse(
      "; comment\r\n[mainform]\r\n  autostartcheckbox_checked =  \"yes\"  \r\nA=1\r\na=2\r\n");
  // Blanks around the name and value and the surrounding double quotes are removed, and section
  // and key names match in any case.
  EXPECT_EQ(ini.value("MainForm", "AutostartCheckbox_Checked"), QString("yes"));
  EXPECT_EQ(ini.value("MAINFORM", "a"), QString("1"));  // the first of two equal keys
  EXPECT_EQ(ini.value("MainForm", "missing"), std::nullopt);
  EXPECT_EQ(ini.value("Other", "A"), std::nullopt);
}

TEST(IniFile, SetValueReplacesInPlaceAndAppendsNewKeys) {
  TIniFile ini = TIniFile::parse("[S]\nb=1\nc=2\n");
  ini.setValue("s", "B", "3");
  ini.setValue("S", "d", "4");
  ini.setValue("T", "e", "5");
  // "s" finds [S], so b is replaced where it stands; d is appended to the end of [S]; the new
  // section [T] comes after a blank line, and every line ends in CRLF.
  EXPECT_EQ(ini.toText(), QByteArray("[S]\r\nb=3\r\nc=2\r\nd=4\r\n\r\n[T]\r\ne=5\r\n"));
}

TEST(IniFile, SaveCreatesTheFolderAndLoadReadsItBack) {
  QTemporaryDir dir;
  const QString path = dir.filePath("new/folder/replication_setting.ini");
  TIniFile ini;
  ini.setValue("MainForm", "NormPos(1920x1080)", "1,2,3,4");
  // Saving creates the missing new/folder path on its way.
  ASSERT_TRUE(ini.save(path));
  EXPECT_EQ(TIniFile::load(path).value("MainForm", "NormPos(1920x1080)"), QString("1,2,3,4"));
  // A missing file loads as an empty TIniFile.
  EXPECT_TRUE(TIniFile::load(dir.filePath("absent.ini")).isEmpty());
}

TEST(IniFile, SaveReportsAFolderThatCannotBeMade) {
  QTemporaryDir dir;
  QFile blocker(dir.filePath("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // A plain file named "file" stands where a folder must be made, so the save returns false.
  EXPECT_FALSE(TIniFile().save(dir.filePath("file/replication_setting.ini")));
}

TEST(IniFile, ManyKeysKeepTheFirstOfEqualNamesAndTheirOrder) {
  // Keys k0..k(n-1), then every one again in another letter case and value;
  // a state file grown this large must still read as a small one does.
  constexpr int n = 20000;
  QByteArray text = "[MainForm]\r\n";
  for (int i = 0; i < n; ++i)
    text += "k" + QByteArray::number(i) + "=" + QByteArray::number(i) + "\r\n";
  for (int i = 0; i < n; ++i) text += "K" + QByteArray::number(i) + "=again\r\n";
  text += "[mainform]\r\nk5=later section\r\nextra=x\r\n";
  TIniFile ini = TIniFile::parse(text);
  for (const int i : {0, 1, 5, n / 2, n - 1})
    EXPECT_EQ(ini.value("MAINFORM", "K" + QString::number(i)), QString::number(i)) << i;
  // The second [mainform] header adds its new key to the first section, while its k5 loses to the
  // earlier k5.
  EXPECT_EQ(ini.value("MainForm", "extra"), QString("x")) << "a repeated section adds to the first";

  ini.setValue("mainform", "k7", "seven");
  const QList<QByteArray> lines = ini.toText().split('\n');
  // One header, k0 to k19999, extra, and the empty piece after the last newline: n + 3 pieces.
  ASSERT_EQ(lines.size(), n + 3) << "one header, every key once, and the end";
  // Piece 0 is the header and piece 1 is k0, so k7 sits at piece 8.
  EXPECT_EQ(lines[8], "k7=seven\r") << "replaced where it stands";
  EXPECT_EQ(lines[n], "k" + QByteArray::number(n - 1) + "=" + QByteArray::number(n - 1) + "\r");
  EXPECT_EQ(lines[n + 1], "extra=x\r");
}

TEST(IniFile, LeadingByteOrderMarkIsSkipped) {
  const TIniFile ini =
      TIniFile::parse("\xEF\xBB\xBF[MainForm]\r\nAutostartCheckbox_Checked=TRUE\r\n");
  EXPECT_EQ(ini.value("MainForm", "AutostartCheckbox_Checked"), QString("TRUE"));
  // The byte order mark is not written back.
  EXPECT_EQ(ini.toText(), QByteArray("[MainForm]\r\nAutostartCheckbox_Checked=TRUE\r\n"));
}

TEST(IniFile, FileThatCannotBeReadGivesAnEmptyFileAndTheReason) {
  QTemporaryDir dir;
  const QString large = dir.filePath("large.ini");
  {
    QFile file(large);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[MainForm]\r\nAutostartCheckbox_Checked=TRUE\r\n");
    // The header plus kMaxSettingsFileBytes semicolons puts the file over the limit.
    file.write(QByteArray(kMaxSettingsFileBytes, ';'));
  }
  const std::pair<QString, QString> cases[] = {
      {dir.path(), "Is a directory"},
      {"/dev/zero", "larger than 1048576 bytes"},
      {large, "larger than 1048576 bytes"},
      {dir.filePath("absent.ini"), ""},
  };
  for (const auto& [path, reason] : cases) {
    // Preset so the check shows load sets the reason in every case.
    QString error = "not cleared";
    EXPECT_TRUE(TIniFile::load(path, &error).isEmpty()) << path.toStdString();
    EXPECT_EQ(error, reason) << path.toStdString();
  }
}

TEST(IniFile, Utf16StateFileIsRead) {
  QTemporaryDir dir;
  const QString path = dir.filePath("replication_setting.ini");
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QString text = QStringLiteral("[MainForm]\r\nAutostartCheckbox_Checked=TRUE\r\n");
    // FF FE is the UTF-16 little-endian byte order mark, followed by the text's raw 16-bit units;
    // load must recognise it and report no error.
    file.write("\xFF\xFE");
    file.write(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
  }
  QString error;
  const TIniFile ini = TIniFile::load(path, &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(ini.value("MainForm", "AutostartCheckbox_Checked"), QString("TRUE"));
}

// A state file just within what may be read grows when it is written back
// (LF line ends become CRLF; bytes that are not UTF-8 become three-byte
// replacement characters): the save stays within the limit, leaving out what
// was read before what was set, so that the next start can read it.
TEST(IniFile, SaveStaysWithinWhatLoadReadsBack) {
  QTemporaryDir dir;
  const QString path = dir.filePath("replication_setting.ini");
  const struct {
    const char* what;
    QByteArray line;  // one foreign key, repeated to fill the file
  } cases[] = {
      {"LF line ends", "Note=some text\n"},
      {"bytes that are not UTF-8", "Thai=\xC3\xCB\xD1\xCA\xC3\xCB\xD1\xCA\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QByteArray text = "[Other]\n";
    // Each line gets its own number, and the loop stops while 8 bytes of room remain below the
    // limit, so the file as written can still be loaded.
    for (int i = 0; text.size() + c.line.size() + 8 <= qsizetype(kMaxSettingsFileBytes); ++i)
      text += QByteArray::number(i) + c.line;
    {
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(text);
    }
    QString error;
    TIniFile ini = TIniFile::load(path, &error);
    ASSERT_EQ(error, "") << "the file as it stands is readable";
    // Adds the MainForm keys, so the text to write is now larger than what was read.
    TFormStorage::save(ini, kScreen, designed(), true);

    int dropped = -1;
    ASSERT_TRUE(ini.save(path, &dropped));
    // A positive count shows that entries read from the file were left out to fit.
    EXPECT_GT(dropped, 0);
    EXPECT_LE(QFile(path).size(), qsizetype(kMaxSettingsFileBytes));
    const TIniFile back = TIniFile::load(path, &error);
    EXPECT_EQ(error, "") << "the saved file is read back";
    EXPECT_EQ(back.value("MainForm", "AutostartCheckbox_Checked"), QString("TRUE"));
    EXPECT_EQ(back.value("MainForm", "NormPos"), QString("595,261,1324,818"));
    // Builds the first key of [Other], such as 0Note, and expects it to survive, since read
    // entries are dropped from the end.
    EXPECT_TRUE(back.value("Other", "0" + QString::fromLatin1(c.line.left(c.line.indexOf('='))))
                    .has_value())
        << "what fits of the file's own keys stays, from the front";
  }
}

// Read entries go first, from the end, then set ones from the end. At 26 bytes r2 and r1 are gone
// and the text is 5 + 6 + 2 + 5 + 8 = 26 bytes; at 25 r3=set goes too and the emptied [B] with it.
TEST(IniFile, BoundedTextLeavesOutReadEntriesFromTheEndThenSetOnes) {
  TIniFile ini = TIniFile::parse("[A]\nr1=1\nr2=2\n[B]\nr3=3\n");
  ini.setValue("A", "s1", "x");
  ini.setValue("B", "r3", "set");  // a key read from the file and set since counts as set
  const QByteArray whole = ini.toText();
  EXPECT_EQ(whole, QByteArray("[A]\r\nr1=1\r\nr2=2\r\ns1=x\r\n\r\n[B]\r\nr3=set\r\n"));
  const struct {
    std::size_t max;
    QByteArray text;
    int dropped;
  } cases[] = {
      {std::size_t(whole.size()), whole, 0},
      {std::size_t(whole.size()) - 1, "[A]\r\nr1=1\r\ns1=x\r\n\r\n[B]\r\nr3=set\r\n", 1},
      {26, "[A]\r\ns1=x\r\n\r\n[B]\r\nr3=set\r\n", 2},
      {25, "[A]\r\ns1=x\r\n", 3},
      {0, "", 4},
  };
  for (const auto& c : cases) {
    int dropped = -1;
    EXPECT_EQ(ini.toText(c.max, &dropped), c.text) << c.max;
    EXPECT_EQ(dropped, c.dropped) << c.max;
  }
}

// The screen-size variant of each position comes before its plain key, and an unset min/max
// position is written as -1,-1,-1,-1.
TEST(FormStorage, FirstSaveWritesTheKeysInTheirOrder) {
  TIniFile ini;
  TWindowPlacement placement = designed();
  TFormStorage::save(ini, kScreen, placement, false);
  EXPECT_EQ(ini.toText(),
            QByteArray("[MainForm]\r\n"
                       "FormVersion=0\r\n"
                       "ShowCmd=1\r\n"
                       "Flags=0\r\n"
                       "PixelsPerInch=96\r\n"
                       "MinMaxPos(1920x1080)=-1,-1,-1,-1\r\n"
                       "MinMaxPos=-1,-1,-1,-1\r\n"
                       "NormPos(1920x1080)=595,261,1324,818\r\n"
                       "NormPos=595,261,1324,818\r\n"
                       "AutostartCheckbox_Checked=FALSE\r\n"));
}

// The text is parsed again, so the round trip goes through the written format rather than the
// object in memory.
TEST(FormStorage, SavedStateReadsBack) {
  TIniFile ini;
  TWindowPlacement saved = designed();
  saved.normal = QRect(10, 20, 800, 600);
  saved.showCmd = TWindowPlacement::Maximized;
  TFormStorage::save(ini, kScreen, saved, true);
  const TRestoredState restored =
      TFormStorage::restore(TIniFile::parse(ini.toText()), kScreen, designed());
  ASSERT_TRUE(restored.placement);
  EXPECT_EQ(restored.placement->normal, QRect(10, 20, 800, 600));
  EXPECT_EQ(restored.placement->showCmd, TWindowPlacement::Maximized);
  EXPECT_EQ(restored.autostart, true);
  EXPECT_TRUE(restored.error.isEmpty());
}

TEST(FormStorage, CheckBoxWords) {
  struct Case {
    const char* line;
    std::optional<bool> autostart;
  };
  // TRUE, yes and y in any case, or any nonzero integer, mean checked; false words, 0 and an empty
  // value mean unchecked; any other word, a non-integer or an absent key leaves the box as it is.
  const Case cases[] = {
      {"AutostartCheckbox_Checked=TRUE", true},   {"AutostartCheckbox_Checked=yes", true},
      {"AutostartCheckbox_Checked=y", true},      {"AutostartCheckbox_Checked=1", true},
      {"AutostartCheckbox_Checked=-3", true},     {"AutostartCheckbox_Checked=False", false},
      {"AutostartCheckbox_Checked=NO", false},    {"AutostartCheckbox_Checked=n", false},
      {"AutostartCheckbox_Checked=0", false},     {"AutostartCheckbox_Checked=", false},
      {"AutostartCheckbox_Checked=maybe", std::nullopt},
      {"AutostartCheckbox_Checked=1.5", std::nullopt},
      {"Other=TRUE", std::nullopt},
  };
  for (const Case& c : cases) {
    const QByteArray text = QByteArray("[MainForm]\n") + c.line + "\n";
    EXPECT_EQ(restoreFrom(text.constData()).autostart, c.autostart) << c.line;
  }
}

TEST(FormStorage, ShowCommands) {
  // Pairs of saved and restored values: 1, 5, 9, 0 and 4 restore as 1; 2, 6 and 7 restore as 2; 3
  // stays 3.
  const std::pair<int, int> cases[] = {{1, 1}, {5, 1}, {9, 1}, {2, 2}, {6, 2},
                                       {7, 2}, {3, 3}, {0, 1}, {4, 1}};
  for (const auto& [saved, shown] : cases) {
    const QByteArray text = "[MainForm]\nShowCmd=" + QByteArray::number(saved) + "\n";
    const TRestoredState restored = restoreFrom(text.constData());
    ASSERT_TRUE(restored.placement) << saved;
    EXPECT_EQ(restored.placement->showCmd, shown) << saved;
  }
}

TEST(FormStorage, ANonNumberEndsTheRestoreWhereItStands) {
  struct Case {
    const char* text;
    bool placementRestored;
  };
  // A non-number in any of the four leading keys stops the restore there, so the later NormPos and
  // TRUE check box are never applied.
  const Case cases[] = {
      {"[MainForm]\nFormVersion=x\nNormPos=1,2,101,102\nAutostartCheckbox_Checked=TRUE\n", false},
      {"[MainForm]\nShowCmd=max\nNormPos=1,2,101,102\nAutostartCheckbox_Checked=TRUE\n", false},
      {"[MainForm]\nFlags=?\nNormPos=1,2,101,102\nAutostartCheckbox_Checked=TRUE\n", false},
      {"[MainForm]\nPixelsPerInch=ninety\nNormPos=1,2,101,102\nAutostartCheckbox_Checked=TRUE\n",
       false},
  };
  for (const Case& c : cases) {
    const TRestoredState restored = restoreFrom(c.text);
    EXPECT_FALSE(restored.error.isEmpty()) << c.text;
    EXPECT_FALSE(restored.placement) << c.text;
    EXPECT_FALSE(restored.autostart) << c.text;  // the box keeps its designed state
  }
  // The error text names the key that held the non-number.
  EXPECT_TRUE(restoreFrom("[MainForm]\nPixelsPerInch=ninety\n").error.contains("PixelsPerInch"));
}

TEST(FormStorage, NegativeFormVersionRestoresNothing) {
  // A negative FormVersion restores nothing but is not an error.
  const TRestoredState restored =
      restoreFrom("[MainForm]\nFormVersion=-1\nNormPos=1,2,101,102\nAutostartCheckbox_Checked=Y\n");
  EXPECT_FALSE(restored.placement);
  EXPECT_FALSE(restored.autostart);
  EXPECT_TRUE(restored.error.isEmpty());
}

TEST(FormStorage, PlacementFromAnotherDpiIsIgnoredButTheCheckBoxIsNot) {
  // The saved 120 dpi does not match the 96 dpi screen, so the placement is dropped while the
  // check box is still read.
  const TRestoredState restored = restoreFrom(
      "[MainForm]\nPixelsPerInch=120\nShowCmd=3\nNormPos=1,2,101,102\n"
      "AutostartCheckbox_Checked=TRUE\n");
  EXPECT_FALSE(restored.placement);
  EXPECT_EQ(restored.autostart, true);
  EXPECT_TRUE(restored.error.isEmpty());

  const TRestoredState same = restoreFrom(
      "[MainForm]\nPixelsPerInch=120\nNormPos=1,2,101,102\n", TScreenMetrics{kScreen.size, 120});
  ASSERT_TRUE(same.placement);
  // With matching dpi, 1,2,101,102 gives width and height 101 - 1 = 100 and 102 - 2 = 100.
  EXPECT_EQ(same.placement->normal, QRect(1, 2, 100, 100));
}

TEST(FormStorage, ScreenSizeVariantWinsOverThePlainKey) {
  const char* text =
      "[MainForm]\nNormPos=1,2,101,102\nNormPos(1920x1080)=5,6,205,306\n"
      "NormPos(1024x768)=7,8,9,10\n";
  // On 1920x1080 the variant key wins: 205 - 5 = 200 wide, 306 - 6 = 300 high; on 800x600 no
  // variant matches and the plain key is used.
  EXPECT_EQ(restoreFrom(text).placement->normal, QRect(5, 6, 200, 300));
  EXPECT_EQ(restoreFrom(text, {QSize(800, 600), 96}).placement->normal, QRect(1, 2, 100, 100));
}

TEST(FormStorage, MalformedPositionNumbersFallBackToTheCurrentPlacement) {
  struct Case {
    const char* value;
    QRect normal;
  };
  // The designed placement is 595,261 with 729 by 557 (right 1324, bottom 818).
  const Case cases[] = {
      {"10,20,810,620", QRect(10, 20, 800, 600)},
      {"10,x,810,620", QRect(10, 261, 800, 359)},
      {"10,20", QRect(10, 20, 1314, 798)},
      {"a,b,c,d", QRect(595, 261, 729, 557)},
      {"", QRect(595, 261, 729, 557)},
      {"900,900,10,10", QRect(900, 900, 729, 557)},  // no size left: keep the current one
  };
  for (const Case& c : cases) {
    const QByteArray text = QByteArray("[MainForm]\nNormPos=") + c.value + "\n";
    const TRestoredState restored = restoreFrom(text.constData());
    ASSERT_TRUE(restored.placement) << c.value;
    EXPECT_EQ(restored.placement->normal, c.normal) << c.value;
    EXPECT_TRUE(restored.error.isEmpty()) << c.value;
  }
}

TEST(FormStorage, ReadsIntegersAsTheProfileReaderDoes) {
  // Decimal, a leading minus and hex written with $ or 0x are accepted; trailing text, a doubled
  // sign, a value too large for the result and an empty string give nullopt.
  EXPECT_EQ(TFormStorage::readInteger("96"), 96);
  EXPECT_EQ(TFormStorage::readInteger("-1"), -1);
  EXPECT_EQ(TFormStorage::readInteger("$60"), 96);
  EXPECT_EQ(TFormStorage::readInteger("0x60"), 96);
  EXPECT_EQ(TFormStorage::readInteger("96dpi"), std::nullopt);
  EXPECT_EQ(TFormStorage::readInteger("--1"), std::nullopt);
  EXPECT_EQ(TFormStorage::readInteger("99999999999"), std::nullopt);
  EXPECT_EQ(TFormStorage::readInteger(""), std::nullopt);
}

}  // namespace
}  // namespace tevra::app
