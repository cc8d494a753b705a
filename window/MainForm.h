#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <string>

#include "AgentCore.h"
#include "BevelPanel.h"
#include "DesignScale.h"
#include "FormStorage.h"
#include "HeaderBand.h"
#include "IniFile.h"
#include "MessageLogView.h"
#include "RosterGrid.h"

namespace tevra::app {

struct TMainFormOptions {
  // The saved window state; empty for replication_setting.ini in the
  // executable's folder.
  QString statePath;
  // The master settings file; empty to locate it as usual.
  std::string iniPath;
  // Shows a modal message with an OK button; a message box by default.
  std::function<void(const QString& text)> messageBox;
};

// The agent's window: the header band naming the master, the slave grid, the
// message log and the bottom panel with Start, Stop, Close and "Auto start".
// A view over the agent core: the handlers call the core, and the controls
// follow its signals. It keeps its placement and the "Auto start" choice in
// replication_setting.ini: read when the window is made, applied just before
// it is first shown (before the first load of the roster), stored when it
// closes (or else when it goes), and written to disk when it goes, a failure
// to write passing in silence; within the size it may be read back at, what
// does not fit being left out with a line on standard error. A state file that is there but cannot be read
// (a folder, no permission, larger than kMaxSettingsFileBytes) is reported
// (standard error and stateRestoreFailed), the window opens as designed, and
// the file is left as it is.
//
// The core must outlive the window. The window detaches from the core's
// roster and log when it goes, so that nothing the workers publish afterwards
// reaches it; ending the workers is the core's program end (EndProgram),
// which the program runs after the window is gone.
//
// Thread-safety: user-interface thread only.
class TMainForm : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kClientWidth = 729;
  static constexpr int kClientHeight = 557;
  static constexpr int kMemoHeight = 111;
  static constexpr int kPanelHeight = 65;
  static inline const QString kCaption = QStringLiteral("Tevra Replication Manager");

  explicit TMainForm(TAgentCore& core, TMainFormOptions options = {}, QWidget* parent = nullptr);
  ~TMainForm() override;

  static QString defaultStatePath();
  const QString& statePath() const { return statePath_; }

  // Designer names, so that a reader finds each control by its usual name.
  THeaderBand* HeaderBand;
  TRosterGrid* cxGrid1;
  TMessageLogView* ErrorMemo;
  TBevelPanel* Panel1;
  QPushButton* StartButton;
  QPushButton* StopButton;
  QPushButton* Button2;
  QCheckBox* AutostartCheckbox;
  QPushButton* Button1;
  QLabel* Label1;

 public slots:
  void StartButtonClick();
  void StopButtonClick();
  void Button1Click();
  void StartTimerTimer();
  // "Opitemrece sync": compares opitemrece between the master and every
  // slave and repairs the days that differ. The button stays hidden.
  void Button2Click();

 signals:
  // The saved state could not be read, or a value of it that is not a number
  // stopped its restoring.
  void stateRestoreFailed(const QString& message);

 protected:
  void setVisible(bool visible) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate();
  void FormShow();
  void FormDestroy();

  TScreenMetrics screenMetrics() const;
  TWindowPlacement currentPlacement() const;
  void restoreState();
  void applyPlacement(const TWindowPlacement& placement);
  void saveState();
  void showMessage(const QByteArray& text);

  TAgentCore& core_;
  std::function<void(const QString&)> messageBox_;
  std::string iniPath_;
  TDesignScale scale_;
  QString statePath_;
  QString stateError_;  // why the state file could not be read; before state_
  TIniFile state_;
  bool shown_ = false;
  bool stateSaved_ = false;
};

}  // namespace tevra::app
