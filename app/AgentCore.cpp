#include "AgentCore.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "AgentSettings.h"
#include "ControlStatements.h"
#include "DbError.h"
#include "EncryptionUtil.h"
#include "SteadyClock.h"
#include "WorkerLogLine.h"

namespace tevra::app {

using replication::TAgentThread;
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
      handOff_(std::make_shared<status::THandOff>()) {
  MyConnection1.setCompression(true);
  // The workers speak tis620 too: the roster holds text in one encoding, the
  // one the window decodes.
  MyConnection1.setCharset("tis620");
  MyConnection1.setIsolationLevel(db::IsolationLevel::RepeatableRead);
  ApplyTimeouts();

  StartTimer.setSingleShot(true);
  StartTimer.setInterval(timings_.startDelay);
  connect(&StartTimer, &QTimer::timeout, this, &TAgentCore::StartTimerTimer);

  connectRetryTimer_.setSingleShot(true);
  connectRetryTimer_.setInterval(timings_.connectRetry);
  connect(&connectRetryTimer_, &QTimer::timeout, this, &TAgentCore::AttemptConnect);
}

TAgentCore::~TAgentCore() { EndProgram(0); }

void TAgentCore::ApplyTimeouts() {
  // The window's connection is held to the same time-outs as the workers'.
  MyConnection1.setReadTimeout(timings_.worker.readTimeout);
  MyConnection1.setWriteTimeout(timings_.worker.writeTimeout);
  MyConnection1.setConnectTimeout(timings_.worker.connectTimeout);
}

const db::Login& TAgentCore::MasterLogin() const { return settings_; }

void TAgentCore::FormCreate(const std::string& iniPath) {
  const std::string path = iniPath.empty() ? LocateIniFile() : iniPath;
  const TSettingsLoad load = ReadMasterSettings(path, crypto::DecodeCredential);
  settings_ = load.settings;
  header_ = load.header;
  settingsError_ = load.error;
  settingsNotice_ = load.notice;
  ReadAgentSettings(TProfileReader(path), timings_.worker);
  ApplyTimeouts();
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
  } catch (const db::DbError& e) {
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
    } catch (const db::DbError& e) {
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
    ReleaseLockOnceWorkersEnded();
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
    // A watch still keeping the lock for the last Stop's workers stamps it no
    // more: its stamp could otherwise follow this Start's, which the new watch
    // would take for another agent's.
    RetireWatch();
    TAgentLock lock(MyQuery1, timings_.lockAge);
    if (lock.acquire(ForceOverride(arguments_) || lockHeld_) ==
        TAgentLock::Outcome::HeldByOther) {
      SetState(RunState::Stopped);
      SetButtons(true, false);
      emit startRefused(kDuplicateAgentText);
      return;
    }
    lockHeld_ = true;
    releasePending_ = false;
    StartWatch(lock.stamp());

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

db::Login TAgentCore::SlaveLogin(const TRosterRow& row) {
  // Slaves are always reached on the default port.
  return {row.slave, row.database, row.user, row.password, 0};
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
    auto* worker = new TAgentThread(&roster_, MasterLogin(), SlaveLogin(row), &log_, handOff_,
                                    timings_.worker, news_);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &QThread::finished, this, &TAgentCore::ReleaseLockOnceWorkersEnded);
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
    // A release left waiting by an earlier Stop goes ahead now.
    ReleaseLockOnceWorkersEnded();
    return;
  }
  if (state_ != RunState::Running) return;
  registry_.TerminateAll();
  SetState(RunState::Stopped);
  SetButtons(true, false);
  // The workers end at their next check, after the batch in hand: until the
  // last has ended the lock stays this agent's (see ReleaseLockOnceWorkersEnded).
  releasePending_ = true;
  ReleaseLockOnceWorkersEnded();
}

bool TAgentCore::AllWorkersEnded() const {
  const std::vector<TAgentThread*> workers = registry_.Workers();
  return std::all_of(workers.begin(), workers.end(),
                     [](const TAgentThread* worker) { return worker->isFinished(); });
}

void TAgentCore::ReleaseLockOnceWorkersEnded() {
  // A connect attempt in flight owns MyConnection1; its end calls back here.
  // The program's end does the release itself once its wait is over.
  if (!releasePending_ || ended_ || state_ != RunState::Stopped || connectThread_) return;
  if (!AllWorkersEnded()) return;
  ReleaseLock();
}

void TAgentCore::ReleaseLock() {
  releasePending_ = false;
  // The watch stamps nothing more, so the delete below is final.
  RetireWatch();
  const bool ours = lockHeld_;
  lockHeld_ = false;
  lockConfirmed_ = false;
  emit lockChanged();
  // A row another agent has taken over is that agent's lock.
  if (ours) TAgentLock(MyQuery1, timings_.lockAge).release();
}

void TAgentCore::StartWatch(const std::optional<replication::TLockStamp>& stamp) {
  // The news of this Start: its workers take the watch's reads and sleep on
  // them once caught up.
  news_ = std::make_shared<replication::TMasterNews>(
      handOff_, timings_.worker.maxRefresh + timings_.worker.newestPoll);
  auto* watch = new replication::TMasterWatch(MasterLogin(), stamp, timings_.worker,
                                              timings_.lockAge, news_, this);
  const int generation = ++watchGeneration_;
  const auto current = [this, generation] { return generation == watchGeneration_ && !ended_; };
  connect(watch, &QThread::finished, watch, &QObject::deleteLater);
  connect(watch, &replication::TMasterWatch::heartbeatWritten, this, [this, current](double at) {
    if (!current()) return;
    lockConfirmed_ = true;
    lockHeartbeatTime_ = at;
    emit lockChanged();
  });
  connect(watch, &replication::TMasterWatch::lockUnconfirmed, this, [this, current] {
    if (!current()) return;
    lockConfirmed_ = false;
    emit lockChanged();
  });
  connect(watch, &replication::TMasterWatch::lockLost, this,
          [this, current](const QByteArray& line) {
            if (!current()) return;
            lockHeld_ = false;
            lockConfirmed_ = false;
            replication::AppendWorkerLine(log_, line.toStdString());
            emit lockChanged();
          });
  watch_ = watch;
  // Start has just stamped the row.
  lockConfirmed_ = true;
  lockHeartbeatTime_ = db::WallSeconds();
  emit lockChanged();
  watch->start();
}

void TAgentCore::RetireWatch() {
  ++watchGeneration_;
  if (watch_) watch_->Terminate();
  watch_ = nullptr;
  // Workers still ending keep theirs; it has no fresh read once the watch ends.
  news_ = nullptr;
}

void TAgentCore::Button1Click() { emit closeRequested(); }

bool TAgentCore::WaitForThreads(const std::vector<QThread*>& threads, int timeoutMs) {
  // Runs an event loop until every thread has sent `finished`: the loop also
  // serves the workers' hand-offs, and a worker blocked in one must never
  // wait for a user-interface thread that waits for it (so no QThread::wait).
  // A thread counts as ended once it is finished or already freed.
  const std::vector<QPointer<QThread>> watched(threads.begin(), threads.end());
  const auto allEnded = [&watched] {
    return std::all_of(watched.begin(), watched.end(),
                       [](const QPointer<QThread>& thread) { return !thread || thread->isFinished(); });
  };
  QEventLoop loop;
  // Connected before the first check, so that no end slips between the two.
  for (const QPointer<QThread>& thread : watched)
    if (thread) connect(thread, &QThread::finished, &loop, [&] {
        if (allEnded()) loop.quit();
      });
  if (allEnded()) return true;
  QTimer timeout;
  timeout.setSingleShot(true);
  connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
  if (timeoutMs >= 0) timeout.start(timeoutMs);
  loop.exec();
  return allEnded();
}

bool TAgentCore::WaitForWorkers(int timeoutMs) {
  const std::vector<TAgentThread*> workers = registry_.Workers();
  const bool allEnded =
      WaitForThreads(std::vector<QThread*>(workers.begin(), workers.end()), timeoutMs);
  // The loop may have quit before the last `finished` reached the release.
  if (allEnded) ReleaseLockOnceWorkersEnded();
  return allEnded;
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
  // Close leaves the row as the last heartbeat stamped it; a release left
  // waiting by Stop deletes it below.
  RetireWatch();
  const std::vector<TAgentThread*> workers = registry_.Workers();
  std::vector<QThread*> threads(workers.begin(), workers.end());
  for (replication::TMasterWatch* watch : findChildren<replication::TMasterWatch*>())
    threads.push_back(watch);
  if (connectThread_) threads.push_back(connectThread_);
  const bool allEnded = WaitForThreads(threads, timings_.endWait);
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
  if (releasePending_) ReleaseLock();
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
