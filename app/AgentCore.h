#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AgentLock.h"
#include "AgentTimings.h"
#include "Connection.h"
#include "HandOff.h"
#include "MasterSettings.h"
#include "MasterWatch.h"
#include "MessageLog.h"
#include "Query.h"
#include "SlaveRoster.h"
#include "WorkerRegistry.h"

namespace tevra::app {

// The pauses of the host, in milliseconds. The defaults are the agent's;
// tests shorten them.
struct TRunTimings {
  int startDelay = 1000;    // "Auto start": from the first showing to Start
  int connectRetry = 3000;  // between two failed connects of Start
  std::int64_t lockAge = kLockAge;
  int endWait = 5000;  // program end: how long workers get to finish
  replication::TAgentTimings worker;
};

// The agent's host: master settings, slave roster, message log, worker
// registry and the run control (Start, Stop, the start timer, program end).
// The window and the headless mode are both thin drivers over it: they call
// the handlers and show what the signals say. It holds no widgets.
//
// A driver: constructs the core, connects to its signals (and to roster()
// and log(), which are Qt models), calls FormCreate, then FormShow; binds
// Start, Stop and Close to the handlers of the same names; and calls
// EndProgram when the program ends (window destroyed, or headless exit).
//
// Texts are 8-bit (Windows-874) bytes as the databases hold them; signals
// carry them as QByteArray and the driver converts them for display
// (DisplayText.h).
//
// Thread-safety: lives on the user-interface thread and is used only there.
// Workers reach the roster and the log through the shared hand-off.
class TAgentCore : public QObject {
  Q_OBJECT

 public:
  enum class RunState { Stopped, Connecting, Running };

  // arguments: the command line's arguments without options (the seventh
  // may be "force").
  explicit TAgentCore(std::vector<std::string> arguments, TRunTimings timings = {},
                      QObject* parent = nullptr);
  // Ends the program's side of the workers first (see EndProgram).
  ~TAgentCore() override;

  // Window creation: reads the master settings from iniPath, or from the
  // located settings file when iniPath is empty, and composes the header;
  // the same file's REPLICATION section may set the time-outs and the gap
  // grace (AgentSettings.h).
  // A decoding error (or a settings file that cannot be read) is shown
  // through messageBox and kept in settingsError(); the run goes on with what
  // was read.
  void FormCreate(const std::string& iniPath = {});
  // First showing: puts the settings notice (if any) on the message log,
  // fills the roster from replicate_slave with "Wait start" (an error goes to
  // messageBox, keeping what was loaded), then arms the one-shot start timer
  // when autoStart is set.
  void FormShow(bool autoStart);
  // Start: connects to the master, retrying on the event loop (one log line
  // per failure, connectRetry apart), then tests and takes the lock, reloads
  // the roster and starts one worker per row. Only from the stopped state.
  // Each connect attempt runs on a short-lived thread of its own, so an
  // unreachable master never freezes the user-interface thread; the rest of
  // Start runs on the user-interface thread once the attempt has succeeded,
  // so Start completes from the event loop, not inside this call.
  void StartButtonClick();
  // The start timer's tick: disarms the timer, then runs Start.
  void StartTimerTimer();
  // Stop: while Start still retries its connect, abandons it (the lock was
  // never taken, so it is left alone). While running, asks every worker to
  // terminate and returns at once; the lock row is deleted (failures
  // ignored) from the event loop once every worker has sent `finished`, so
  // that no second agent is admitted while one of them may still ship. The
  // master watch keeps the heartbeat until then. A lock that the watch found
  // taken over by another agent is left to that agent.
  void StopButtonClick();
  // Close: asks the driver to close (closeRequested). Neither stops the
  // workers nor releases the lock; the driver then calls EndProgram.
  void Button1Click();

  // Program end. Closes the hand-off, so no publication reaches the roster or
  // the log any more, asks every worker and the master watch to terminate
  // (the watch stamps the lock no more) and waits for them up to endWait
  // while serving events. Workers that have ended are deleted, and a
  // lock release that a Stop left waiting for them is done now (without a
  // Stop the lock row stays, as Close leaves it). When a worker still runs
  // after that (a long statement), output is flushed and the process ends at
  // once with exitCode rather than free what it uses; the lock row then
  // stays and turns free after the lock age. Safe to call more than once.
  void EndProgram(int exitCode = 0);

  // Runs an event loop (serving the workers' hand-offs) until every
  // registered worker has sent `finished`, or timeoutMs has passed (a
  // negative timeout waits without bound). Returns whether all ended; when
  // they have, a lock release left by Stop has been done too.
  bool WaitForWorkers(int timeoutMs);
  // True while a Stop's lock release waits for workers to end.
  bool lockReleasePending() const { return releasePending_; }
  // True from the moment Start took the lock until it is released, as long as
  // the master watch's last heartbeat found the row this agent's and no
  // heartbeat has failed for longer than the lock age.
  bool lockHeld() const { return lockHeld_ && lockConfirmed_; }
  // When the lock was last stamped by this agent (Start, then each
  // heartbeat), in seconds since the Unix epoch; nothing before the first Start.
  std::optional<double> lockHeartbeatTime() const { return lockHeartbeatTime_; }

  const TMasterSettings& settings() const { return settings_; }
  const TRunTimings& timings() const { return timings_; }
  // The login of a roster row's slave (always on the default port).
  static db::Login SlaveLogin(const TRosterRow& row);
  const std::string& headerText() const { return header_; }
  // What stopped the reading of the settings in FormCreate, if anything.
  const std::optional<std::string>& settingsError() const { return settingsError_; }
  // The line saying that the defaults stand because the settings file or its
  // section SECURITY is missing; FormShow puts it on the message log.
  const std::optional<std::string>& settingsNotice() const { return settingsNotice_; }
  TSlaveRoster& roster() { return roster_; }
  const TSlaveRoster& roster() const { return roster_; }
  TMessageLog& log() { return log_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  RunState state() const { return state_; }
  bool startEnabled() const { return startEnabled_; }
  bool stopEnabled() const { return stopEnabled_; }
  bool startTimerActive() const { return StartTimer.isActive(); }
  const TWorkerRegistry& registry() const { return registry_; }
  // The hand-off the workers (and any other thread reporting to the roster or
  // the log) go through; closed by EndProgram.
  const std::shared_ptr<status::THandOff>& handOff() const { return handOff_; }

 signals:
  // Start and Stop buttons: whether each may be pressed.
  void buttonStatesChanged(bool startEnabled, bool stopEnabled);
  void stateChanged(tevra::app::TAgentCore::RunState state);
  // A modal message: an error of the first showing or of decoding a setting.
  void messageBox(const QByteArray& text);
  // Start refused because another agent holds the lock.
  void startRefused(const QByteArray& text);
  // Start ended on an unexpected error (the general error report).
  void startFailed(const QByteArray& message);
  void closeRequested();
  // lockHeld() or lockHeartbeatTime() changed.
  void lockChanged();

 private:
  const db::Login& MasterLogin() const;
  void ApplyTimeouts();
  void AttemptConnect();
  void ConnectAttemptEnded();
  void ContinueStart();
  // Runs an event loop until every thread has finished (or was freed), or
  // timeoutMs has passed (negative: no bound). Returns whether all ended.
  bool WaitForThreads(const std::vector<QThread*>& threads, int timeoutMs);
  void LoadRoster(const std::optional<std::string>& status);
  void StartWorkers();
  void SetState(RunState state);
  void SetButtons(bool startEnabled, bool stopEnabled);
  void DeleteEndedWorkers();
  bool AllWorkersEnded() const;
  // Deletes the lock row once a Stop asked for it and every worker has ended,
  // unless a new Start is under way (it takes the lock over as this agent's).
  void ReleaseLockOnceWorkersEnded();
  void ReleaseLock();
  // Starts the master watch over the lock just taken, with the news the
  // workers of this Start share; stamp: the row as Start left it.
  void StartWatch(const std::optional<replication::TLockStamp>& stamp);
  // Asks the current master watch to end and stops listening to it.
  void RetireWatch();

  std::vector<std::string> arguments_;
  TRunTimings timings_;
  TMasterSettings settings_;
  std::string header_ = kDesignedHeader;
  std::optional<std::string> settingsError_;
  std::optional<std::string> settingsNotice_;
  bool noticeLogged_ = false;

  TMessageLog log_;
  TSlaveRoster roster_;
  TWorkerRegistry registry_;
  std::shared_ptr<status::THandOff> handOff_;

  db::Connection MyConnection1;
  db::Query MyQuery1{MyConnection1};
  QTimer StartTimer;
  QTimer connectRetryTimer_;
  // The connect attempt in flight. While it is set, the attempt's thread
  // alone uses MyConnection1 (and writes connectError_); the user-interface
  // thread touches neither until the thread has finished.
  QThread* connectThread_ = nullptr;
  std::string connectError_;

  // This agent took the lock and has not deleted it, and no heartbeat has
  // found it another agent's: a Start while the last Stop's workers still end
  // takes it over without the liveness test, which would otherwise find this
  // agent's own heartbeat.
  bool lockHeld_ = false;
  // The last heartbeat found the row this agent's, or none has failed for
  // longer than the lock age.
  bool lockConfirmed_ = false;
  std::optional<double> lockHeartbeatTime_;
  // The master watch of the lock this agent holds (a child of the core, like
  // any watch still ending). Only the reports of the watch of the current
  // generation are heard.
  QPointer<replication::TMasterWatch> watch_;
  int watchGeneration_ = 0;
  // What that watch reads for the workers of the same Start.
  std::shared_ptr<replication::TMasterNews> news_;
  // A Stop asked for the lock row to go; it goes once every worker has ended.
  bool releasePending_ = false;

  RunState state_ = RunState::Stopped;
  bool startEnabled_ = true;
  bool stopEnabled_ = false;
  bool ended_ = false;
};

}  // namespace tevra::app
