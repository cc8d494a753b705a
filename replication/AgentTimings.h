#pragma once

#include <cstddef>
#include <cstdint>

namespace tevra::replication {

// The pauses and intervals of a replication worker, in milliseconds. The
// defaults are the agent's; tests shorten them.
struct TAgentTimings {
  // After a pass that returned normally; also how often the master watch
  // publishes the caught-up workers that sleep on its news.
  std::int64_t passPause = 1000;
  std::int64_t holdPause = 3000;       // after each "Wait for init"
  std::int64_t errorPause = 5000;      // after a failed pass or hold check
  std::int64_t maxRefresh = 3000;      // minimum age of the newest event id before it is read again
  std::int64_t heartbeat = 60000;      // interval of the lock heartbeat (the master watch)
  // The master watch's reads for all workers (MasterWatch.h): the newest
  // event id, and the hold flags of every slave. A worker takes the watch's
  // newest event id while that is no older than maxRefresh + newestPoll.
  std::int64_t newestPoll = 200;
  std::int64_t holdPoll = 3000;
  // The longest a caught-up worker sleeps on the watch's news without being
  // woken: then it looks at its hold flag and its cursor itself (a cursor
  // moved by hand is seen there, or at the next batch).
  std::int64_t idleWake = 30000;
  // How old the event after a hole must be before the hole is passed, where
  // the master's open transactions cannot be read (GapGuard.h).
  std::int64_t gapGrace = 60000;
  // How long a slave that is behind may make no progress before it counts as
  // stalled (StallWatch.h).
  std::int64_t stall = 300000;
  // Time-outs of the worker's connections, in seconds: a read or write that
  // blocks longer counts as a lost connection, so a frozen server cannot hold
  // a worker (and Stop) for ever. A read waits for a statement's reply, and a
  // logged statement may legitimately run for minutes on a slow branch slave;
  // giving up on it does not stop it on the server, and the batch then goes
  // again after reconnecting, so reads get 10 minutes. A write only hands a
  // statement's text to the server's socket, which a live server drains in
  // moments even over a slow link: 60 seconds.
  unsigned readTimeout = 600;
  unsigned writeTimeout = 60;
  // Seconds a connect may take, the server's greeting included. A server
  // that is down refuses at once, but a frozen one (or an address that drops
  // the packets) accepts or ignores the connection and never greets: without
  // a bound the worker would wait there for ever, publishing nothing and
  // holding Stop. A live server greets within moments, even over a slow link.
  unsigned connectTimeout = 10;
  // Once asked to stop, how long a worker may go on waiting for a server
  // (the statement in hand, a lock it waits for, a frozen server) before its
  // connections are cut: Stop and SIGTERM end every worker within this time.
  // A run cut off is rolled back by the slave and shipped again at the next
  // start; pauses and a run's retries end at once.
  std::int64_t stopCut = 30000;
  // A slave transaction of a catch-up spans batches, so that the slave
  // commits less often: up to spanBatches batches or spanMs, whichever comes
  // first (it ends with the batch that reaches either). 1 commits every batch.
  std::size_t spanBatches = 10;
  std::int64_t spanMs = 200;
  // Not a time: whether the workers' connections (and the master watch's)
  // compress what they send and receive. On, as designed; over a fast local
  // network compressing costs more CPU than the bytes it saves.
  bool compression = true;
  // Not a time: how many bytes of events a batch may hold. A batch read from
  // the master stops keeping rows once the next one would pass it (it always
  // keeps one), and the next batches ask for fewer rows until rows are small
  // again; ordinary rows never come near it. A slave transaction that holds
  // as much ends with its batch.
  std::size_t batchBytes = 16 * 1024 * 1024;
};

}  // namespace tevra::replication
