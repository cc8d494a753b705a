/*
 * A background thread copies a query's rows into chunks of at most kChunkRows, queued up to
 * kChunksAhead deep. next hands chunks over under the mutex, and one condition variable wakes both
 * sides. The destructor sets stop_ and joins, which ends the reader at its next wait.
 */
#include "RowFeed.h"

#include <cstddef>
#include <utility>

namespace tevra::tablesync {
namespace {

constexpr std::size_t kChunkRows = 256;
// At most 8 × 256 = 2048 rows wait in the queue, plus the chunk being filled.
constexpr std::size_t kChunksAhead = 8;

}  // namespace

TRowFeed::TRowFeed(db::Query& query) : query_(query), thread_([this] { read(); }) {}

TRowFeed::~TRowFeed() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void TRowFeed::read() {
  try {
    const int columns = query_.fieldCount();
    while (!query_.eof()) {
      std::vector<std::vector<db::Value>> chunk;
      chunk.reserve(kChunkRows);
      for (; !query_.eof() && chunk.size() < kChunkRows; query_.next()) {
        std::vector<db::Value>& row = chunk.emplace_back();
        row.reserve(static_cast<std::size_t>(columns));
        for (int i = 0; i < columns; ++i) row.push_back(query_.field(i).value());
      }
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || chunks_.size() < kChunksAhead; });
      // On stop the chunk just read is dropped.
      if (stop_) break;
      chunks_.push_back(std::move(chunk));
      changed_.notify_all();
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    error_ = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

bool TRowFeed::next(std::vector<std::vector<db::Value>>& rows) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !chunks_.empty() || ended_; });
  if (!chunks_.empty()) {
    rows = std::move(chunks_.front());
    chunks_.pop_front();
    changed_.notify_all();
    return true;
  }
  if (error_) std::rethrow_exception(error_);
  return false;
}

}  // namespace tevra::tablesync
