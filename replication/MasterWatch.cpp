#include "MasterWatch.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "ControlStatements.h"
#include "DbError.h"
#include "Query.h"
#include "QueryHelpers.h"
#include "SteadyClock.h"
#include "WorkerLogLine.h"

namespace tevra::replication {

namespace {

constexpr const char* kCharset = "tis620";

}  // namespace

TMasterWatch::TMasterWatch(const db::Login& master, std::optional<TLockStamp> stamp,
                           TAgentTimings timings, std::int64_t lockAgeMs,
                           std::shared_ptr<TMasterNews> news, QObject* parent)
    : QThread(parent),
      master_(master),
      timings_(timings),
      lockAgeMs_(lockAgeMs),
      news_(std::move(news)),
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
  // statements' character set, compression, the same time-outs. A connect may take as long
  // as a write: a master that does not answer must not hold the watch for the
  // system's own connect time-out.
  db::Connection master;
  master.setLogin(master_);
  master.setCharset(kCharset);
  master.setCompression(timings_.compression);
  master.setReadTimeout(timings_.readTimeout);
  master.setWriteTimeout(timings_.writeTimeout);
  master.setConnectTimeout(timings_.writeTimeout);
  db::Query query(master);
  query.setParamCheck(false);

  // Start stamped the lock just before it started the watch; the reads
  // begin at once.
  const std::int64_t started = db::SteadyMsecs();
  std::int64_t lastWritten = started;
  bool unconfirmed = false;
  bool lost = false;
  std::int64_t beatAt = started + timings_.heartbeat;
  std::int64_t newestAt = started;
  std::int64_t holdsAt = started;
  std::int64_t publishAt = started + timings_.passPause;
  while (!Terminated()) {
    std::int64_t due = lost ? INT64_MAX : beatAt;
    if (news_) due = std::min({due, newestAt, holdsAt, publishAt});
    if (due == INT64_MAX) {
      Pause(timings_.heartbeat);
      continue;
    }
    const std::int64_t before = db::SteadyMsecs();
    if (due > before) Pause(due - before);
    if (Terminated()) break;
    const std::int64_t now = db::SteadyMsecs();
    if (news_) {
      if (now >= newestAt) {
        if (ReadNewest(query)) {
          newestAt = now + timings_.newestPoll;
        } else {
          // The workers read for themselves meanwhile. The hold flags wait
          // too: a master that does not answer should cost one time-out.
          newestAt = db::SteadyMsecs() + timings_.errorPause;
          holdsAt = std::max(holdsAt, newestAt);
        }
      }
      if (now >= holdsAt) {
        ReadHolds(query);
        holdsAt = now + timings_.holdPoll;
      }
      if (now >= publishAt) {
        news_->PublishSleepers();
        publishAt = now + timings_.passPause;
      }
      if (Terminated()) break;
    }
    if (lost || now < beatAt) continue;
    std::optional<TLockStamp> found;
    const Beat beat = Heartbeat(master, query, found);
    if (Terminated()) break;
    switch (beat) {
      case Beat::Stamped:
        lastWritten = db::SteadyMsecs();
        unconfirmed = false;
        beatAt = lastWritten + timings_.heartbeat;
        emit heartbeatWritten(db::WallSeconds());
        break;
      case Beat::Lost: {
        lost = true;
        // The reads go on; without them the connection has no more use.
        if (!news_) master.disconnect();
        const std::string line = LostLine(found);
        emit lockLost(QByteArray(line.data(), static_cast<qsizetype>(line.size())));
        break;
      }
      case Beat::Failed:
        // The master did not answer: try again soon, so that a short outage
        // costs the lock nothing.
        beatAt = db::SteadyMsecs() + std::min(timings_.errorPause, timings_.heartbeat);
        if (!unconfirmed && db::SteadyMsecs() - lastWritten > lockAgeMs_) {
          unconfirmed = true;
          emit lockUnconfirmed();
        }
        break;
    }
  }
  // Nobody may wait on a watch that has ended.
  if (news_) news_->Lost();
  query.close();
  master.disconnect();
}

bool TMasterWatch::ReadNewest(db::Query& query) {
  try {
    // Read as text: an id of any width, and 0 for an empty log.
    const std::string text = db::readText(query, statements::SelectMaxEventId(), "mxid");
    std::int64_t newest = 0;
    std::from_chars(text.data(), text.data() + text.size(), newest);
    news_->NewestRead(newest);
    return true;
  } catch (const db::DbError&) {
    query.close();
    news_->Lost();
    return false;
  }
}

void TMasterWatch::ReadHolds(db::Query& query) {
  try {
    query.close();
    query.setSql(statements::SelectAllInitWaits());
    query.open();
    std::vector<std::pair<std::string, std::string>> flags;
    if (!query.eof()) {
      db::Field& host = query.fieldByName("host");
      db::Field& initWait = query.fieldByName("init_wait");
      for (; !query.eof(); query.next()) flags.emplace_back(host.asString(), initWait.asString());
    }
    query.close();
    news_->HoldsRead(flags);
  } catch (const db::DbError& e) {
    query.close();
    if (e.connectionLost()) {
      news_->Lost();
      return;
    }
    news_->HoldsFailed();
  }
  ReadClock(query);
}

void TMasterWatch::ReadClock(db::Query& query) {
  // As often as the hold flags: the workers age what they wait for by the
  // master's clock, whose distance from the steady clock hardly moves.
  try {
    const std::string now = db::readText(query, statements::SelectMasterNow(), "master_now");
    if (const auto parsed = db::DateTime::parse(now)) news_->ClockRead(parsed->toMsecs());
  } catch (const db::DbError& e) {
    query.close();
    if (e.connectionLost()) news_->Lost();
  }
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
