/*
 * Shows the real TMainForm over a TAgentCore and checks its layout at 96 dpi, how it resizes, the
 * message log view, the saving and restoring of its state file, and how its buttons drive the
 * core. Each test gets a temporary folder holding a TVR-WIN32.INI that names a master on port 1
 * and a path for the state file; makeForm passes both in TMainFormOptions. showForm builds the
 * form over the fixture's core and waits until it is exposed, or until it is minimised, since a
 * restored state may leave it that way.
 */
#include <gtest/gtest.h>

#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "MainForm.h"
#include "SettingsFile.h"

namespace tevra::app {
namespace {

// A window over its own core, with its saved state in a folder of its own.
// The master it names refuses every connection, so no server is needed: the
// first showing reports that in a message, which the test records.
class MainFormTest : public ::testing::Test {
 protected:
  // The settings file must exist before makeForm hands its path to a form.
  void SetUp() override {
    QFile settings(dir.filePath("TVR-WIN32.INI"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write("[SECURITY]\nDB_SERVER=127.255.255.254\nDB_PORT=1\nDB_NAME=hos\n");
  }

  QString statePath() const { return dir.filePath("replication_setting.ini"); }
  void writeState(const QByteArray& text) {
    QFile file(statePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }
  std::unique_ptr<TMainForm> makeForm(TAgentCore& agent) {
    TMainFormOptions options;
    options.statePath = statePath();
    options.iniPath = dir.filePath("TVR-WIN32.INI").toStdString();
    options.messageBox = [this](const QString& text) { messages << text; };
    return std::make_unique<TMainForm>(agent, options);
  }
  std::unique_ptr<TMainForm> showForm() {
    auto form = makeForm(core);
    form->show();
    // A minimised window is not exposed, so that state is accepted as shown too.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()) || form->isMinimized());
    return form;
  }
  // Maps the widget's origin into form coordinates, so nested widgets can be compared with the
  // form's layout.
  static QRect inForm(const TMainForm& form, const QWidget* widget) {
    return QRect(widget->mapTo(&form, QPoint()), widget->size());
  }

  QTemporaryDir dir;
  QStringList messages;
  TAgentCore core{{}};
};

TEST_F(MainFormTest, ControlsAsDesignedAt96Dpi) {
  // Every pixel value below assumes 96 logical dpi, so the test stops on any other screen.
  ASSERT_DOUBLE_EQ(QGuiApplication::primaryScreen()->logicalDotsPerInch(), 96.0);
  const auto form = showForm();
  EXPECT_EQ(form->windowTitle(), "Tevra Replication Manager");
  EXPECT_EQ(form->size(), QSize(729, 557));
  EXPECT_EQ(form->font().family(), "Tahoma");
  EXPECT_EQ(form->font().pixelSize(), 13);

  const struct {
    QAbstractButton* control;
    const char* caption;
    QRect geometry;
    bool enabled;
    bool visible;
  } controls[] = {
      {form->StartButton, "Start", QRect(15, 9, 75, 25), true, true},
      {form->StopButton, "Stop", QRect(96, 9, 75, 25), false, true},
      {form->Button2, "Opitemrece sync", QRect(177, 9, 118, 25), true, false},
      {form->AutostartCheckbox, "Auto start", QRect(539, 12, 97, 17), true, true},
      {form->Button1, "Close", QRect(642, 9, 75, 25), true, true},
  };
  for (const auto& c : controls) {
    EXPECT_EQ(c.control->text().toStdString(), c.caption);
    EXPECT_EQ(c.control->geometry(), c.geometry) << c.caption;
    EXPECT_EQ(c.control->isEnabled(), c.enabled) << c.caption;
    EXPECT_EQ(c.control->isVisible(), c.visible) << c.caption;
  }
  EXPECT_FALSE(form->AutostartCheckbox->isChecked());
  EXPECT_EQ(form->Label1->geometry(), QRect(15, 40, 314, 16));
  EXPECT_EQ(form->Label1->font().family(), "Arial");
  EXPECT_EQ(form->Label1->font().pixelSize(), 13);
  EXPECT_FALSE(form->Label1->text().isEmpty());

  // The header band, grid, memo and panel heights of 34, 347, 111 and 65 add up to the designed
  // 557.
  EXPECT_EQ(inForm(*form, form->HeaderBand), QRect(0, 0, 729, 34));
  EXPECT_EQ(inForm(*form, form->cxGrid1), QRect(0, 34, 729, 347));
  EXPECT_EQ(inForm(*form, form->ErrorMemo), QRect(0, 381, 729, 111));
  EXPECT_EQ(inForm(*form, form->Panel1), QRect(0, 492, 729, 65));
  // The picture begins at 695 and is 34 wide, so it ends at the form's last column, 728.
  EXPECT_EQ(inForm(*form, form->HeaderBand->picture()), QRect(695, 1, 34, 31));

  QLabel* header = form->HeaderBand->textLabel();
  EXPECT_EQ(header->text(), " Tevra Replication Manager 5.0 hos@127.255.255.254/sa");
  EXPECT_TRUE(header->font().bold());
  EXPECT_EQ(header->font().pixelSize(), 16);
  EXPECT_EQ(header->palette().color(QPalette::WindowText), QColor(Qt::white));

  EXPECT_TRUE(form->ErrorMemo->isReadOnly());
  EXPECT_TRUE(form->ErrorMemo->toPlainText().isEmpty());
  EXPECT_EQ(form->cxGrid1->view()->model()->rowCount(), 0);
}

TEST_F(MainFormTest, ALargerWindowGivesTheGridTheExtraHeight) {
  const auto form = showForm();
  // The extra 143 pixels of height go to the grid (347 + 143 = 490), the panel moves to 700 - 65 =
  // 635, and the right-hand controls move 271 to the right (539 to 810, 642 to 913).
  form->resize(1000, 700);
  // Lets pending layout events run before geometries are read.
  QTest::qWait(0);
  EXPECT_EQ(inForm(*form, form->HeaderBand), QRect(0, 0, 1000, 34));
  EXPECT_EQ(inForm(*form, form->cxGrid1), QRect(0, 34, 1000, 490));
  EXPECT_EQ(inForm(*form, form->ErrorMemo).height(), 111);
  EXPECT_EQ(inForm(*form, form->Panel1), QRect(0, 635, 1000, 65));
  EXPECT_EQ(inForm(*form, form->HeaderBand->picture()).right(), 999);
  EXPECT_EQ(form->AutostartCheckbox->geometry(), QRect(810, 12, 97, 17));
  EXPECT_EQ(form->Button1->geometry(), QRect(913, 9, 75, 25));
  EXPECT_EQ(form->StartButton->geometry(), QRect(15, 9, 75, 25));
}

TEST_F(MainFormTest, MessageLogFollowsTheLogAndScrollsToItsEnd) {
  const auto form = showForm();
  app::TMessageLog log;
  log.append("first");
  form->ErrorMemo->setLog(&log);
  // Two hundred lines make the memo scroll, so its scroll bar gets a positive maximum.
  for (int i = 0; i < 200; ++i)
    log.append("10/03/2567 12:00:00 10.0.0.2/hos  line " + std::to_string(i));
  // Both the CRLF and the lone CR start new lines in the view, giving three lines from this entry.
  log.append("10/03/2567 12:00:01 10.0.0.2/hos  \r\n#42S02Table 'hos.x' doesn't exist\rCR");
  log.append("\xE4\xB7\xC2");
  const QStringList lines = form->ErrorMemo->toPlainText().split('\n');
  // "first", 200 numbered lines, three lines from the CR and CRLF entry and one Thai line: 205.
  ASSERT_EQ(lines.size(), 205);
  EXPECT_EQ(lines.front(), "first");
  EXPECT_EQ(lines[201], "10/03/2567 12:00:01 10.0.0.2/hos  ");
  EXPECT_EQ(lines[202], "#42S02Table 'hos.x' doesn't exist");
  EXPECT_EQ(lines[203], "CR");
  EXPECT_EQ(lines.back(), QString::fromUtf8("ไทย"));
  QScrollBar* bar = form->ErrorMemo->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());

  log.clear();
  EXPECT_TRUE(form->ErrorMemo->toPlainText().isEmpty());
  // Detaches the view before the local log is destroyed, which happens before the form's
  // destruction.
  form->ErrorMemo->setLog(nullptr);
}

TEST_F(MainFormTest, NoStateFileOpensCentredAndWritesFalseAfterClose) {
  {
    const auto form = showForm();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // Without a state file the form is centred on the screen's available area at its designed
    // size.
    EXPECT_EQ(form->geometry().center(), available.center());
    EXPECT_EQ(form->size(), QSize(729, 557));
    EXPECT_FALSE(form->AutostartCheckbox->isChecked());
    form->Button1->click();
    EXPECT_FALSE(form->isVisible());
  }
  // Read after the form's scope ends, so the state written on close is on disk.
  const TIniFile saved = TIniFile::load(statePath());
  EXPECT_EQ(saved.value("MainForm", "AutostartCheckbox_Checked"), QString("FALSE"));
  EXPECT_EQ(saved.value("MainForm", "FormVersion"), QString("0"));
  EXPECT_EQ(saved.value("MainForm", "ShowCmd"), QString("1"));
}

TEST_F(MainFormTest, CheckBoxAndPlacementAreWrittenAndReadBack) {
  {
    const auto form = showForm();
    form->AutostartCheckbox->setChecked(true);
    form->setGeometry(40, 50, 800, 600);
    QTest::qWait(0);
    form->close();
  }
  const auto again = showForm();
  EXPECT_TRUE(again->AutostartCheckbox->isChecked());
  // The second form reads the state the first one wrote on closing.
  EXPECT_EQ(again->geometry(), QRect(40, 50, 800, 600));
}

TEST_F(MainFormTest, SavedStateCases) {
  // Screen dpi and size are read here so the placement case matches this machine's variant key and
  // dpi.
  const int dpi = static_cast<int>(QGuiApplication::primaryScreen()->logicalDotsPerInch());
  const QSize screen = QGuiApplication::primaryScreen()->size();
  const QByteArray variant =
      "(" + QByteArray::number(screen.width()) + "x" + QByteArray::number(screen.height()) + ")";
  struct Case {
    const char* name;
    QByteArray text;
    bool checked;
    QRect geometry;  // empty: centred at the designed size
    bool reported;
  };
  const Case cases[] = {
      {"yes in lower case", "[MainForm]\nAutostartCheckbox_Checked=yes\n", true, {}, false},
      {"one", "[MainForm]\nAutostartCheckbox_Checked=1\n", true, {}, false},
      {"zero", "[MainForm]\nAutostartCheckbox_Checked=0\n", false, {}, false},
      {"unknown word", "[MainForm]\nAutostartCheckbox_Checked=perhaps\n", false, {}, false},
      {"placement",
       "[MainForm]\nPixelsPerInch=" + QByteArray::number(dpi) + "\nNormPos" + variant +
           "=30,40,830,640\nAutostartCheckbox_Checked=TRUE\n",
       true, QRect(30, 40, 800, 600), false},
      {"another dpi",
       "[MainForm]\nPixelsPerInch=" + QByteArray::number(dpi + 48) +
           "\nNormPos=30,40,830,640\nAutostartCheckbox_Checked=TRUE\n",
       true,
       {},
       false},
      {"non-number dpi",
       "[MainForm]\nPixelsPerInch=high\nNormPos=30,40,830,640\n"
       "AutostartCheckbox_Checked=TRUE\n",
       false,
       {},
       true},
      {"malformed position", "[MainForm]\nNormPos=30,forty,830,640\n", false,
       QRect(30, -1, 800, -1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeState(c.text);
    TAgentCore caseCore({});
    auto form = makeForm(caseCore);
    // The spy is attached before show, because the state is read and any failure signalled while
    // the window is shown.
    QSignalSpy reported(form.get(), &TMainForm::stateRestoreFailed);
    // Before show the geometry is the designed one, which cases without a restored placement
    // expect to keep.
    const QRect designed = form->geometry();
    form->show();
    EXPECT_EQ(form->AutostartCheckbox->isChecked(), c.checked);
    EXPECT_EQ(reported.count(), c.reported ? 1 : 0);
    QRect expected = c.geometry.isNull() ? designed : c.geometry;
    // A malformed number keeps the window's current value for that number.
    if (expected.top() == -1) expected = QRect(30, designed.top(), 800, 640 - designed.top());
    EXPECT_EQ(form->geometry(), expected);
    // The form is destroyed before the file is removed, so whatever it writes at its end is
    // removed too and the next case starts from its own text.
    form.reset();
    QFile::remove(statePath());
  }
}

TEST_F(MainFormTest, StateFileThatCannotBeReadIsReportedAndLeftAsItIs) {
  // Too large to be a state file, and it says "Auto start".
  QByteArray large = "[MainForm]\r\nAutostartCheckbox_Checked=TRUE\r\n";
  large += QByteArray(kMaxSettingsFileBytes, ';');
  writeState(large);
  TAgentCore caseCore({});
  auto form = makeForm(caseCore);
  QSignalSpy reported(form.get(), &TMainForm::stateRestoreFailed);
  const QRect designed = form->geometry();
  form->show();
  // A file over the limit is reported once, and its TRUE check box is not applied.
  ASSERT_EQ(reported.count(), 1);
  EXPECT_EQ(reported[0][0].toString(), "Cannot read the window state file " + statePath() +
                                           ": larger than 1048576 bytes");
  EXPECT_FALSE(form->AutostartCheckbox->isChecked());
  EXPECT_EQ(form->geometry(), designed);
  form->AutostartCheckbox->setChecked(true);
  form->close();
  form.reset();
  QFile file(statePath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Even after the box is checked and the form closes, the unreadable file is kept byte for byte.
  EXPECT_EQ(file.readAll(), large) << "the file is not replaced";
}

TEST_F(MainFormTest, UnreachableMasterAtFirstShowIsReportedOnce) {
  const auto form = showForm();
  // The refused connection at first show produces exactly one message, the grid stays empty and no
  // start timer runs.
  ASSERT_EQ(messages.size(), 1);
  EXPECT_FALSE(messages.front().isEmpty());
  EXPECT_EQ(form->cxGrid1->view()->model()->rowCount(), 0);
  EXPECT_FALSE(core.startTimerActive());
}

TEST_F(MainFormTest, ButtonsFollowStartAndStop) {
  const auto form = showForm();
  // Start switches the buttons at once; failed attempts to reach the master then show up as log
  // lines within five seconds.
  form->StartButton->click();
  // Start keeps trying to reach the master; each failure is a log line.
  EXPECT_FALSE(form->StartButton->isEnabled());
  EXPECT_TRUE(form->StopButton->isEnabled());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !form->ErrorMemo->toPlainText().isEmpty(); }, 5000));
  form->StopButton->click();
  EXPECT_TRUE(form->StartButton->isEnabled());
  EXPECT_FALSE(form->StopButton->isEnabled());
  EXPECT_EQ(core.state(), TAgentCore::RunState::Stopped);
}

TEST_F(MainFormTest, AutoStartInLowerCaseRunsStartAfterTheWindowShows) {
  writeState("[MainForm]\nAutostartCheckbox_Checked=yes\n");
  const auto form = showForm();
  EXPECT_TRUE(form->AutostartCheckbox->isChecked());
  // The start timer is armed at show while the core is still Stopped; when it fires the core
  // reaches Connecting and the timer is no longer active.
  EXPECT_TRUE(core.startTimerActive());
  EXPECT_EQ(core.state(), TAgentCore::RunState::Stopped);
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return core.state() == TAgentCore::RunState::Connecting; }, 5000));
  EXPECT_FALSE(core.startTimerActive());
  EXPECT_TRUE(form->StopButton->isEnabled());
}

TEST_F(MainFormTest, CloseEndsTheWindowWithoutStoppingTheCore) {
  const auto form = showForm();
  form->StartButton->click();
  // Close hides the window while the run started just before it goes on.
  form->Button1->click();
  EXPECT_FALSE(form->isVisible());
  // Close leaves the run to the program's end; it neither stops nor unlocks.
  EXPECT_NE(core.state(), TAgentCore::RunState::Stopped);
}

}  // namespace
}  // namespace tevra::app
