#pragma once

#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Connection.h"
#include "Query.h"

namespace tevra::db {

// The two connections of a thread that works between the master and one
// slave, with one query on each. A base of such threads: they use the four
// members under these names.
//
// The members are made by OpenConnections() on the thread that uses them and
// released by CloseConnections() (at the latest by the destructor): the
// queries before their connections, the slave's side before the master's.
// The declaration order gives the destructor the same order.
//
// Thread-safety: none, except CutConnections(); the members belong to the
// thread that made them.
class ThreadConnections {
 public:
  ThreadConnections(const ThreadConnections&) = delete;
  ThreadConnections& operator=(const ThreadConnections&) = delete;

  const Login& masterLogin() const { return masterLogin_; }
  const Login& slaveLogin() const { return slaveLogin_; }
  // True when master and slave are one database (the same server and database names).
  bool SlaveIsMaster() const;

  // Any thread: cuts both connections (Connection::cancel), also while the
  // owning thread is blocked in a read or write on one of them, and every
  // connection made after it, so that the thread gives up waiting on its
  // servers at once. For good: meant for a thread that is to end.
  void CutConnections() noexcept;
  bool ConnectionsCut() const noexcept { return cut_; }

 protected:
  struct Options {
    std::string charset;  // empty: the client library's default
    bool compression = false;
    // Seconds a read or a write may block before the connection counts as
    // lost; 0 leaves the client library's default, which never gives up.
    unsigned readTimeout = 0;
    unsigned writeTimeout = 0;
    // Seconds a connect may take, the server's greeting included; 0 leaves
    // the client library's default, which waits as long as the system does.
    unsigned connectTimeout = 0;
  };

  // The slave's port is not taken from its login: slaves are always reached
  // on the default port, 3306. The master's login keeps its port (0 means 3306).
  ThreadConnections(Login master, Login slave, Options options);
  ~ThreadConnections();

  // Makes both connections (not yet connected) and their queries, with
  // parameter parsing off, so statement text reaches the server unchanged.
  void OpenConnections();
  // Sets the read, write and connect time-outs of the connections made by
  // the next OpenConnections().
  void SetTimeouts(unsigned readSeconds, unsigned writeSeconds, unsigned connectSeconds) {
    options_.readTimeout = readSeconds;
    options_.writeTimeout = writeSeconds;
    options_.connectTimeout = connectSeconds;
  }
  // Releases the queries and connections. Never fails.
  void CloseConnections() noexcept;

  // Runs a thread body with its connections: opens them, runs the body and
  // releases them however it ends. An error that escapes the body is
  // reported on standard error as "<who> ended on an error: <message>" and
  // makes the result false; nothing above a thread body could take it.
  bool RunWithConnections(const std::string& who, const std::function<void()>& body) noexcept;

  std::unique_ptr<Connection> MasterConnection;
  std::unique_ptr<Query> MasterQuery;
  std::unique_ptr<Connection> SlaveConnection;
  std::unique_ptr<Query> SlaveQuery;

 private:
  const Login masterLogin_;
  const Login slaveLogin_;
  Options options_;
  // CutConnections() against the owning thread making or releasing them.
  std::mutex cutMutex_;
  std::atomic<bool> cut_ = false;
};

}  // namespace tevra::db
