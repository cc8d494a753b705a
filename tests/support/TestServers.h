#pragma once

#include <string>
#include <vector>

#include "Connection.h"

namespace tevra::test {

// The MariaDB servers the tests run against, from the environment that
// scripts/test.sh sets (TEVRA_TEST_MASTER, TEVRA_TEST_SLAVES, TEVRA_TEST_USER,
// TEVRA_TEST_PASSWORD). A test that stops, kills or freezes servers gets a
// server set of its own from ctest (the resource "servers" of
// tests/server-sets.json) and reads set n's from TEVRA_TEST_MASTER_n and
// TEVRA_TEST_SLAVES_n. Fails the test when they are not set.
struct Server {
  std::string host;
  std::string user;
  std::string password;
};

const Server& masterServer();
const std::vector<Server>& slaveServers();

// Points a connection at a server and database with the test account.
void configure(db::Connection& connection, const Server& server, const std::string& database = {});

// A database with a unique name on one server, created at construction and
// dropped at destruction, so tests never depend on one another.
class ScratchDatabase {
 public:
  ScratchDatabase(const Server& server, const std::string& prefix);
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& name() const { return name_; }
  const Server& server() const { return server_; }
  // Runs statements on this database over a connection of its own.
  void exec(const std::string& sql);
  // A new connection to this database, not yet connected.
  void configure(db::Connection& connection) const;
  // How many sessions on this database are running a statement that starts
  // with `prefix`. The server's process list is shared by every test that
  // runs at the same time: asking by database keeps their statements apart.
  int sessionsRunning(const std::string& prefix) const;

 private:
  Server server_;
  std::string name_;
  db::Connection admin_;
};

// Stops a server at once with SIGKILL, as a crash would, and starts it again
// (through scripts/test-servers.sh).
void killServer(const std::string& host);
void stopServer(const std::string& host);
void startServer(const std::string& host);
// Freezes a server with SIGSTOP (it keeps its connections and answers
// nothing) and lets it go on with SIGCONT.
void freezeServer(const std::string& host);
void thawServer(const std::string& host);

// Lets a frozen server go on when the test leaves, however it leaves: set
// frozen once the server has been frozen.
class ThawBack {
 public:
  explicit ThawBack(std::string host) : host_(std::move(host)) {}
  ~ThawBack();
  ThawBack(const ThawBack&) = delete;
  ThawBack& operator=(const ThawBack&) = delete;
  bool frozen = false;

 private:
  std::string host_;
};

// A socket that listens on a free port of a host and never accepts: a
// connect to it succeeds and then waits for a greeting that never comes, as
// with a frozen server. Closed by close() or at the end of its life.
class SilentListener {
 public:
  explicit SilentListener(const std::string& host);
  ~SilentListener() { close(); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  void close();

 private:
  int socket_ = -1;
  int port_ = 0;
};

}  // namespace tevra::test
