#include "AgentCore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

#include <unistd.h>

#include <cstdio>
#include <exception>

#include "ControlStatements.h"
#include "EncryptionUtil.h"

namespace tevra::app {

using replication::TAgentThread;
using replication::TRosterRow;
namespace statements = replication::statements;

namespace {

QByteArray bytes(const std::string& text) {
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

TAgentCore::TAgentCore(std::vector<std::string> arguments, TRunTimings timings, QObject* parent)
    : QObject(parent),
      arguments_(std::move(arguments)),
      timings_(timings),
      handOff_(std::make_shared<replication::THandOff>()) {
  MyConnection1.setCompression(true);
  MyConnection1.setIsolationLevel(db::IsolationLevel::RepeatableRead);

  StartTimer.setSingleShot(true);
  StartTimer.setInterval(timings_.startDelay);
  connect(&StartTimer, &QTimer::timeout, this, &TAgentCore::StartTimerTimer);

  connectRetryTimer_.setSingleShot(true);
  connectRetryTimer_.setInterval(timings_.connectRetry);
  connect(&connectRetryTimer_, &QTimer::timeout, this, &TAgentCore::AttemptConnect);
}

TAgentCore::~TAgentCore() { EndProgram(0); }

db::Login TAgentCore::MasterLogin() const {
  return {settings_.Server, settings_.Database, settings_.User, settings_.Password, settings_.Port};
}

void TAgentCore::FormCreate(const std::string& iniPath) {
  const TSettingsLoad load =
      ReadMasterSettings(iniPath.empty() ? LocateIniFile() : iniPath, crypto::DecodeCredential);
  settings_ = load.settings;
  header_ = load.header;
  settingsError_ = load.error;
  settingsNotice_ = load.notice;
  if (load.error) emit messageBox(bytes(*load.error));
}

void TAgentCore::FormShow(bool autoStart) {
  // On the log rather than in FormCreate, so that a headless run still
  // prints its header first.
  if (settingsNotice_ && !noticeLogged_) log_.appendText(*settingsNotice_);
  noticeLogged_ = true;
  try {
    MyConnection1.disconnect();
    // The configured port, as Start uses it: a master on another port would
    // otherwise never show its slaves before the first Start.
    MyConnection1.setLogin(MasterLogin());
    MyConnection1.connect();
    LoadRoster("Wait start");
    MyConnection1.disconnect();
  } catch (const std::exception& e) {
    MyQuery1.close();
    emit messageBox(bytes(e.what()));
  }
  if (autoStart) StartTimer.start();
}

void TAgentCore::StartTimerTimer() {
  StartTimer.stop();
  StartButtonClick();
}

void TAgentCore::StartButtonClick() {
  if (state_ != RunState::Stopped || ended_) return;
  SetState(RunState::Connecting);
  // While Start waits for the master, Stop abandons the wait.
  SetButtons(false, true);
  // An attempt of an abandoned Start may still be on its way; its result
  // serves this Start, the settings being the same.
  if (!connectThread_) AttemptConnect();
}

void TAgentCore::AttemptConnect() {
  if (state_ != RunState::Connecting || connectThread_ || ended_) return;
  MyConnection1.disconnect();
  MyConnection1.setLogin(MasterLogin());
  connectError_.clear();
  connectThread_ = QThread::create([this] {
    try {
      MyConnection1.connect();
    } catch (const std::exception& e) {
      connectError_ = e.what();
    }
  });
  connect(connectThread_, &QThread::finished, this, &TAgentCore::ConnectAttemptEnded);
  connectThread_->start();
}

void TAgentCore::ConnectAttemptEnded() {
  if (!connectThread_) return;  // already collected by EndProgram
  connectThread_->wait();
  delete connectThread_;
  connectThread_ = nullptr;
  if (state_ != RunState::Connecting || ended_) {
    // Start was abandoned meanwhile.
    MyConnection1.disconnect();
    return;
  }
  if (!MyConnection1.connected()) {
    if (!connectError_.empty()) log_.appendText(connectError_);
    // The next attempt comes from the event loop, so the window stays
    // responsive and Stop or the program's end can abandon the wait.
    connectRetryTimer_.start();
    return;
  }
  ContinueStart();
}

void TAgentCore::ContinueStart() {
  try {
    MyQuery1.close();
    MyQuery1.setSql(statements::SelectReplicateLock());
    MyQuery1.open();
    bool held = false;
    if (MyQuery1.eof()) {
      MyQuery1.close();
      MyQuery1.setSql(statements::InsertReplicateLock(MyConnection1, db::DateTime::now(),
                                                      replication::ComputerName()));
      try {
        MyQuery1.execute();
      } catch (const std::exception&) {
        // Another agent may have inserted its row first; the stamp below covers it.
      }
      MyQuery1.close();
    } else {
      const db::DateTime lastActive = MyQuery1.fieldByName("last_active").asDateTime();
      MyQuery1.close();
      MyQuery1.setSql(statements::SelectCurrentTimestamp());
      MyQuery1.open();
      const db::DateTime masterNow = MyQuery1.fieldByName("cc").asDateTime();
      MyQuery1.close();
      held = LockHeldByLiveAgent(lastActive, masterNow, timings_.lockAge);
    }

    if (held && !ForceOverride(arguments_)) {
      SetState(RunState::Stopped);
      SetButtons(true, false);
      emit startRefused(kDuplicateAgentText);
      return;
    }

    MyQuery1.setSql(statements::UpdateReplicateLock(MyConnection1, db::DateTime::now(),
                                                    replication::ComputerName()));
    try {
      MyQuery1.execute();
    } catch (const std::exception&) {
      // The workers' heartbeat writes the row again within a minute.
    }
    MyQuery1.close();

    LoadRoster(std::nullopt);
    MyConnection1.disconnect();
    StartWorkers();
  } catch (const std::exception& e) {
    MyQuery1.close();
    SetState(RunState::Stopped);
    SetButtons(true, false);
    emit startFailed(bytes(e.what()));
    return;
  }
  SetState(RunState::Running);
  SetButtons(false, true);
}

void TAgentCore::LoadRoster(const std::optional<std::string>& status) {
  MyQuery1.close();
  MyQuery1.setSql(statements::SelectReplicateSlave());
  MyQuery1.open();
  roster_.clear();
  while (!MyQuery1.eof()) {
    TRosterRow row;
    row.slave = MyQuery1.fieldByName("host").asString();
    row.database = MyQuery1.fieldByName("database").asString();
    row.user = MyQuery1.fieldByName("username").asString();
    row.password = MyQuery1.fieldByName("password").asString();
    row.SlaveStatus = status;
    roster_.append(std::move(row));
    MyQuery1.next();
  }
  MyQuery1.close();
}

void TAgentCore::StartWorkers() {
  // Walk a copy: workers publish into the roster while later ones start.
  const std::vector<TRosterRow> snapshot = roster_.snapshot();
  for (const TRosterRow& row : snapshot) {
    auto* worker = new TAgentThread(&roster_, settings_.Server, settings_.Database, settings_.User,
                                    settings_.Password, row.slave, row.database, row.user,
                                    row.password, &log_, handOff_, settings_.Port, timings_.worker);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    registry_.Add(worker);
    worker->start(QThread::LowPriority);
  }
}

void TAgentCore::StopButtonClick() {
  if (state_ == RunState::Connecting) {
    connectRetryTimer_.stop();
    if (!connectThread_) MyConnection1.disconnect();
    SetState(RunState::Stopped);
    SetButtons(true, false);
    return;
  }
  if (state_ != RunState::Running) return;
  registry_.TerminateAll();
  SetState(RunState::Stopped);
  SetButtons(true, false);
  MyQuery1.close();
  MyQuery1.setSql(statements::DeleteReplicateLock());
  try {
    MyQuery1.execute();
  } catch (const std::exception&) {
    // A master that is gone keeps the row; it turns free 5 minutes after the last heartbeat.
  }
  MyQuery1.close();
}

void TAgentCore::Button1Click() { emit closeRequested(); }

bool TAgentCore::ServeEventsUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (timeoutMs >= 0 && clock.elapsed() >= timeoutMs) return false;
    // Serves the workers' hand-offs while they end; a worker blocked in one
    // must never wait for a user-interface thread that waits for it.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

bool TAgentCore::WaitForWorkers(int timeoutMs) {
  return ServeEventsUntil([this] { return registry_.RunningCount() == 0; }, timeoutMs);
}

void TAgentCore::DeleteEndedWorkers() {
  for (TAgentThread* worker : registry_.Workers())
    if (worker->isFinished()) delete worker;
}

void TAgentCore::EndProgram(int exitCode) {
  if (ended_) return;
  ended_ = true;
  StartTimer.stop();
  connectRetryTimer_.stop();
  handOff_->close();
  registry_.TerminateAll();
  const bool allEnded = ServeEventsUntil(
      [this] {
        return registry_.RunningCount() == 0 && (!connectThread_ || connectThread_->isFinished());
      },
      timings_.endWait);
  if (!allEnded) {
    // A worker inside a long statement still uses the roster, the log and
    // its connections (or a connect attempt still uses MyConnection1): end
    // here rather than free them under it.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(exitCode);
  }
  DeleteEndedWorkers();
  ConnectAttemptEnded();
  MyQuery1.close();
  MyConnection1.disconnect();
}

void TAgentCore::SetState(RunState state) {
  if (state_ == state) return;
  state_ = state;
  emit stateChanged(state);
}

void TAgentCore::SetButtons(bool startEnabled, bool stopEnabled) {
  if (startEnabled_ == startEnabled && stopEnabled_ == stopEnabled) return;
  startEnabled_ = startEnabled;
  stopEnabled_ = stopEnabled;
  emit buttonStatesChanged(startEnabled, stopEnabled);
}

}  // namespace tevra::app
