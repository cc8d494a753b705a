#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "Query.h"

namespace tevra::tablesync {

// Reads a result row by row on a thread of its own, a few chunks of rows
// ahead of the thread that takes them, so that reading one server overlaps
// with what the taker does on another.
//
// The query belongs to the feed's thread from construction until the feed
// is destroyed; its owner must not touch it meanwhile. A feed destroyed early
// stops reading and leaves the query open where it stopped (closing it reads
// the rest of a streamed result).
class TRowFeed {
 public:
  // REQUIRES: `query` is open, standing on its first row or at its end.
  explicit TRowFeed(db::Query& query);
  ~TRowFeed();
  TRowFeed(const TRowFeed&) = delete;
  TRowFeed& operator=(const TRowFeed&) = delete;

  // The next rows in result order, each column by column in the result's
  // column order; false at the end. Raises the error that ended the reading.
  bool next(std::vector<std::vector<db::Value>>& rows);

 private:
  void read();

  db::Query& query_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::vector<db::Value>>> chunks_;
  bool ended_ = false;
  bool stop_ = false;
  std::exception_ptr error_;
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace tevra::tablesync
