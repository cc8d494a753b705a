#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "BevelPanel.h"
#include "DesignScale.h"
#include "FormStorage.h"
#include "HeaderBand.h"
#include "IniFile.h"
#include "MessageLogView.h"
#include "RosterGrid.h"

namespace tevra::app {

// The agent's window: the header band naming the master, the slave grid, the
// message log and the bottom panel with Start, Stop, Close and "Auto start".
// It keeps its placement and the "Auto start" choice in
// replication_setting.ini next to the executable.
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

  // statePath: the saved window state; empty for replication_setting.ini in
  // the executable's folder.
  explicit TMainForm(QString statePath = {}, QWidget* parent = nullptr);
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
  void Button2Click();

 signals:
  // A value of the saved state that is not a number stopped its restoring.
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

  TDesignScale scale_;
  QString statePath_;
  TIniFile state_;
  bool shown_ = false;
  bool stateSaved_ = false;
};

}  // namespace tevra::app
