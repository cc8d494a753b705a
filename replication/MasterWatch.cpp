#include "MasterWatch.h"

#include <algorithm>
#include <chrono>

#include "DbError.h"
#include "Query.h"
#include "SteadyClock.h"
#include "WorkerLogLine.h"

namespace tevra::replication {

namespace {

constexpr const char* kCharset = "tis620";

double WallSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

TMasterWatch::TMasterWatch(const db::Login& master, std::optional<TLockStamp> stamp,
                           TAgentTimings timings, std::int64_t lockAgeMs, QObject* parent)
    : QThread(parent),
      master_(master),
      timings_(timings),
      lockAgeMs_(lockAgeMs),
      stamp_(std::move(stamp)) {}

TMasterWatch::~TMasterWatch() = default;

void TMasterWatch::Terminate() {
  {
    std::lock_guard<std::mutex> lock(pauseMutex_);
    requestInterruption();
  }
  pauseWake_.notify_all();
}

bool TMasterWatch::Terminated() const { return isInterruptionRequested(); }

void TMasterWatch::Pause(std::int64_t milliseconds) {
  std::unique_lock<std::mutex> lock(pauseMutex_);
  pauseWake_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return Terminated(); });
}

void TMasterWatch::run() {
  // The workers' settings: the master's login with its port, the logged
  // statements' character set, the same time-outs. A connect may take as long
  // as a write: a master that does not answer must not hold the watch for the
  // system's own connect time-out.
  db::Connection master;
  master.setLogin(master_);
  master.setCharset(kCharset);
  master.setCompression(true);
  master.setReadTimeout(timings_.readTimeout);
  master.setWriteTimeout(timings_.writeTimeout);
  master.setConnectTimeout(timings_.writeTimeout);
  db::Query query(master);
  query.setParamCheck(false);

  // Start stamped the lock just before it started the watch.
  std::int64_t lastWritten = db::SteadyMsecs();
  bool unconfirmed = false;
  bool lost = false;
  std::int64_t wait = timings_.heartbeat;
  while (!Terminated()) {
    Pause(wait);
    if (Terminated() || lost) continue;
    std::optional<TLockStamp> found;
    const Beat beat = Heartbeat(master, query, found);
    if (Terminated()) break;
    switch (beat) {
      case Beat::Stamped:
        lastWritten = db::SteadyMsecs();
        unconfirmed = false;
        wait = timings_.heartbeat;
        emit heartbeatWritten(WallSeconds());
        break;
      case Beat::Lost: {
        lost = true;
        master.disconnect();
        const std::string line = LostLine(found);
        emit lockLost(QByteArray(line.data(), static_cast<qsizetype>(line.size())));
        break;
      }
      case Beat::Failed:
        // The master did not answer: try again soon, so that a short outage
        // costs the lock nothing.
        wait = std::min(timings_.errorPause, timings_.heartbeat);
        if (!unconfirmed && db::SteadyMsecs() - lastWritten > lockAgeMs_) {
          unconfirmed = true;
          emit lockUnconfirmed();
        }
        break;
    }
  }
  query.close();
  master.disconnect();
}

namespace {

// Ends the transaction without a word: after a failure, or when it wrote nothing.
void RollBack(db::Connection& master) noexcept {
  try {
    master.rollback();
  } catch (const db::DbError&) {
    // The transaction ended with the connection.
  }
}

}  // namespace

TMasterWatch::Beat TMasterWatch::Heartbeat(db::Connection& master, db::Query& query,
                                           std::optional<TLockStamp>& found) {
  try {
    master.begin();
    found = ReadLockStampForUpdate(query);
    // A heartbeat whose commit went unanswered may or may not have been
    // written: either stamp is this agent's.
    const bool ours = found && (found == stamp_ || std::find(uncertain_.begin(), uncertain_.end(),
                                                             *found) != uncertain_.end());
    if (!ours) {
      RollBack(master);
      return Beat::Lost;
    }
    const std::optional<TLockStamp> written = StampLock(query);
    if (written) uncertain_.push_back(*written);
    master.commit();
    stamp_ = written;
    uncertain_.clear();
    return Beat::Stamped;
  } catch (const db::DbError&) {
    RollBack(master);
    return Beat::Failed;
  }
}

std::string TMasterWatch::LostLine(const std::optional<TLockStamp>& found) const {
  std::string message;
  if (!found) {
    message = "Lock lost: the replicate_lock row is gone; this agent writes no more heartbeats";
  } else {
    message = "Lock lost: replicate_lock was taken over by " +
              found->computerName.value_or("(no computer name)") + " at " +
              found->lastActive.value_or("(no time)") +
              "; this agent writes no more heartbeats";
  }
  return FormatWorkerLogLine(db::DateTime::now(), UsesBuddhistEra(), master_.server,
                             master_.database, message);
}

}  // namespace tevra::replication
