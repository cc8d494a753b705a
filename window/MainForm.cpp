/*
 * Builds the agent's window with controls at designed positions scaled by scale_, forwards each
 * handler to the core inside guarded, and follows the core's signals. The window state is loaded
 * from file in the initialiser list and restored on the first show, before FormShow. closeEvent or
 * the destructor stores it into state_, and the destructor writes it to disk unless loading
 * failed. stateError_ is declared before state_, so it exists when load reports into it.
 */
#include "MainForm.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFontDatabase>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>
#include <exception>

#include "DisplayFormat.h"
#include "SettingsFile.h"
#include "TableSyncCommand.h"

namespace tevra::app {
namespace {

QPushButton* makeButton(QWidget* parent, const QString& caption, QRect geometry) {
  auto* button = new QPushButton(caption, parent);
  button->setGeometry(geometry);
  return button;
}

// The window is designed in Tahoma. Where it is not installed, a face of
// similar width keeps the designed columns and captions readable; the
// generic sans face the system would pick is often much wider.
void substituteDesignFonts() {
  const QString tahoma = QStringLiteral("Tahoma");
  // Does nothing when Tahoma exists or a substitution for it is already set, so an existing one is
  // not overridden.
  if (QFontDatabase::hasFamily(tahoma) || !QFont::substitutes(tahoma).isEmpty()) return;
  QFont::insertSubstitutions(tahoma, {QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                                      QStringLiteral("DejaVu Sans")});
}

// The general error report: an error that escapes a handler is written to
// standard error, and the program goes on.
template <typename Handler>
void guarded(const char* name, Handler&& handler) {
  // No exception leaves an event handler; the name identifies the handler in the error line.
  try {
    handler();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tevra-replication: %s: %s\n", name, e.what());
  } catch (...) {
    std::fprintf(stderr, "tevra-replication: %s: unknown error\n", name);
  }
}

}  // namespace

QString TMainForm::defaultStatePath() {
  return QCoreApplication::applicationDirPath() + QDir::separator() +
         QStringLiteral("replication_setting.ini");
}

// Members are built in declaration order, so statePath_ is resolved before state_ loads from it.
TMainForm::TMainForm(TAgentCore& core, TMainFormOptions options, QWidget* parent)
    : QWidget(parent),
      core_(core),
      messageBox_(std::move(options.messageBox)),
      iniPath_(std::move(options.iniPath)),
      scale_(TDesignScale::forPrimaryScreen()),
      statePath_(options.statePath.isEmpty() ? defaultStatePath() : std::move(options.statePath)),
      state_(TIniFile::load(statePath_, &stateError_)) {
  setWindowTitle(kCaption);
  substituteDesignFonts();
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(scale_(13));
  setFont(font);

  HeaderBand = new THeaderBand(scale_, this);
  cxGrid1 = new TRosterGrid(scale_, this);
  ErrorMemo = new TMessageLogView(this);
  ErrorMemo->setFixedHeight(scale_(kMemoHeight));

  Panel1 = new TBevelPanel(this);
  Panel1->setFixedHeight(scale_(kPanelHeight));
  // Controls sit where they were designed on a panel of the designed width;
  // the right-hand ones then keep their distance from the right edge.
  Panel1->resize(scale_(kClientWidth), scale_(kPanelHeight));
  const auto at = [this](int left, int top, int width, int height) {
    return QRect(scale_(left), scale_(top), scale_(width), scale_(height));
  };
  StartButton = makeButton(Panel1, QStringLiteral("Start"), at(15, 9, 75, 25));
  StopButton = makeButton(Panel1, QStringLiteral("Stop"), at(96, 9, 75, 25));
  // Stop starts disabled; the core's buttonStatesChanged signal sets both buttons later.
  StopButton->setEnabled(false);
  Button2 = makeButton(Panel1, QStringLiteral("Opitemrece sync"), at(177, 9, 118, 25));
  // Hidden but still connected, so Button2Click can run through the button's click signal.
  Button2->setVisible(false);
  AutostartCheckbox = new QCheckBox(QStringLiteral("Auto start"), Panel1);
  AutostartCheckbox->setGeometry(at(539, 12, 97, 17));
  Button1 = makeButton(Panel1, QStringLiteral("Close"), at(642, 9, 75, 25));
  Panel1->anchorRight(AutostartCheckbox);
  Panel1->anchorRight(Button1);
  Label1 = new QLabel(QStringLiteral("Replays the master's statement log on each slave"), Panel1);
  Label1->setGeometry(at(15, 40, 314, 16));
  QFont labelFont(QStringLiteral("Arial"));
  labelFont.setPixelSize(scale_(13));
  Label1->setFont(labelFont);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(HeaderBand);
  layout->addWidget(cxGrid1, 1);
  layout->addWidget(ErrorMemo);
  layout->addWidget(Panel1);

  connect(StartButton, &QPushButton::clicked, this, &TMainForm::StartButtonClick);
  connect(StopButton, &QPushButton::clicked, this, &TMainForm::StopButtonClick);
  connect(Button1, &QPushButton::clicked, this, &TMainForm::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TMainForm::Button2Click);

  // Centred at the designed size unless the saved placement says otherwise.
  QRect client(0, 0, scale_(kClientWidth), scale_(kClientHeight));
  // With no primary screen, the window stays at (0,0) at its designed size.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    client.moveCenter(screen->availableGeometry().center());
  setGeometry(client);

  // FormCreate runs last because it sets the states of widgets made above.
  FormCreate();
}

TMainForm::~TMainForm() {
  FormDestroy();
  // A window that went without a close event saves here; after closeEvent, stateSaved_ prevents a
  // second store.
  if (!stateSaved_) saveState();
  // Not being able to keep the window's placement is no reason to bother
  // anyone at the program's end. A file that could not be read is not
  // replaced: what it holds is not ours to throw away.
  if (!stateError_.isEmpty()) return;
  int dropped = 0;
  // Entries that would push the file past kMaxSettingsFileBytes are dropped and counted. A failed
  // write is not reported.
  if (state_.save(statePath_, &dropped) && dropped > 0)
    std::fprintf(stderr,
                 "tevra-replication: the window state file %s would have grown beyond %zu "
                 "bytes: %d of its entries were left out\n",
                 QDir::toNativeSeparators(statePath_).toLocal8Bit().constData(),
                 kMaxSettingsFileBytes, dropped);
}

void TMainForm::FormCreate() {
  connect(&core_, &TAgentCore::buttonStatesChanged, this, [this](bool start, bool stop) {
    StartButton->setEnabled(start);
    StopButton->setEnabled(stop);
  });
  connect(&core_, &TAgentCore::messageBox, this, &TMainForm::showMessage);
  connect(&core_, &TAgentCore::startRefused, this, &TMainForm::showMessage);
  connect(&core_, &TAgentCore::startFailed, this, [this](const QByteArray& message) {
    std::fprintf(stderr, "tevra-replication: Start failed: %s\n", message.constData());
    showMessage(message);
  });
  connect(&core_, &TAgentCore::closeRequested, this, &QWidget::close);

  cxGrid1->setRoster(&core_.roster());
  ErrorMemo->setLog(&core_.log());
  // An exception from the core's load is reported, and the header and buttons below still take
  // whatever the core holds.
  guarded("FormCreate", [this] { core_.FormCreate(iniPath_); });
  const std::string& header = core_.headerText();
  HeaderBand->setText(
      fromWindows874(QByteArrayView(header.data(), static_cast<qsizetype>(header.size()))));
  StartButton->setEnabled(core_.startEnabled());
  StopButton->setEnabled(core_.stopEnabled());
}

void TMainForm::FormShow() {
  guarded("FormShow", [this] { core_.FormShow(AutostartCheckbox->isChecked()); });
}

void TMainForm::FormDestroy() {
  // The roster and the log stay with the core; the views let go of them, so
  // that a worker publishing from now on reaches no widget.
  disconnect(&core_, nullptr, this, nullptr);
  cxGrid1->setRoster(nullptr);
  ErrorMemo->setLog(nullptr);
}

void TMainForm::StartButtonClick() {
  guarded("StartButtonClick", [this] { core_.StartButtonClick(); });
}

void TMainForm::StopButtonClick() {
  guarded("StopButtonClick", [this] { core_.StopButtonClick(); });
}

void TMainForm::Button1Click() {
  guarded("Button1Click", [this] { core_.Button1Click(); });
}

// The start timer itself belongs to the core, which runs its tick; this is
// the same tick for whoever wants to run it by hand.
void TMainForm::StartTimerTimer() {
  guarded("StartTimerTimer", [this] { core_.StartTimerTimer(); });
}

void TMainForm::Button2Click() {
  guarded("Button2Click", [this] { ::tevra::app::Button2Click(core_); });
}

void TMainForm::showMessage(const QByteArray& text) {
  const QString message = fromWindows874(text);
  // An injected messageBox function takes precedence; otherwise a modal box with the window
  // caption opens.
  if (messageBox_) {
    messageBox_(message);
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, kCaption, message, QMessageBox::Ok, this);
  box.exec();
}

void TMainForm::setVisible(bool visible) {
  // The saved placement is applied before the widget becomes visible, so it appears where it was
  // left. FormShow then sees the restored Auto start choice.
  const bool firstShow = visible && !shown_;
  if (firstShow) {
    shown_ = true;
    restoreState();
  }
  QWidget::setVisible(visible);
  if (firstShow) FormShow();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // Stored while the window still has its geometry; this also marks the state as saved for the
  // destructor.
  saveState();
  event->accept();
}

TScreenMetrics TMainForm::screenMetrics() const {
  const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!s) return {};
  // Physical pixels per inch: 96 logical at a ratio of 1.5 gives 144, the figure restore compares
  // with the saved one.
  return {s->size(),
          static_cast<int>(std::lround(s->logicalDotsPerInch() * s->devicePixelRatio()))};
}

TWindowPlacement TMainForm::currentPlacement() const {
  TWindowPlacement placement;
  // A window that is minimised from the maximised state records the flag that restores it
  // maximised.
  if (isMinimized()) {
    placement.showCmd = TWindowPlacement::Minimized;
    if (windowState() & Qt::WindowMaximized) placement.flags = TWindowPlacement::RestoreToMaximized;
  } else if (isMaximized()) {
    placement.showCmd = TWindowPlacement::Maximized;
  }
  const bool normal = !(windowState() & (Qt::WindowMinimized | Qt::WindowMaximized));
  // When minimised or maximised, the normal geometry is the rectangle to return to. The current
  // geometry is used when Qt has none.
  placement.normal = normal || normalGeometry().isEmpty() ? geometry() : normalGeometry();
  return placement;
}

void TMainForm::restoreState() {
  // An unreadable file is reported and skipped, leaving the designed placement.
  if (!stateError_.isEmpty()) {
    const QString message = QStringLiteral("Cannot read the window state file %1: %2")
                                .arg(QDir::toNativeSeparators(statePath_), stateError_);
    std::fprintf(stderr, "tevra-replication: %s\n", message.toLocal8Bit().constData());
    emit stateRestoreFailed(message);
    return;
  }
  const TRestoredState restored =
      TFormStorage::restore(state_, screenMetrics(), currentPlacement());
  if (restored.placement) applyPlacement(*restored.placement);
  if (restored.autostart) AutostartCheckbox->setChecked(*restored.autostart);
  // The error is reported after whatever did restore has been applied.
  if (!restored.error.isEmpty()) {
    std::fprintf(stderr, "%s\n", restored.error.toLocal8Bit().constData());
    emit stateRestoreFailed(restored.error);
  }
}

void TMainForm::applyPlacement(const TWindowPlacement& placement) {
  // The rectangle is set before the state, so it is the one that leaving maximised or minimised
  // returns to.
  setGeometry(placement.normal);
  switch (placement.showCmd) {
    case TWindowPlacement::Minimized:
      setWindowState(Qt::WindowMinimized | ((placement.flags & TWindowPlacement::RestoreToMaximized)
                                                ? Qt::WindowMaximized
                                                : Qt::WindowNoState));
      break;
    case TWindowPlacement::Maximized:
      setWindowState(Qt::WindowMaximized);
      break;
    default:
      setWindowState(Qt::WindowNoState);
      break;
  }
}

void TMainForm::saveState() {
  TFormStorage::save(state_, screenMetrics(), currentPlacement(), AutostartCheckbox->isChecked());
  stateSaved_ = true;
}

}  // namespace tevra::app
