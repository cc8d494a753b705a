/*
 * Backs the test-server helpers. Server addresses and the test account come from environment
 * variables, read on first use and kept in function-local statics; the variable names gain a "_n"
 * suffix when ctest gave the test server set n. ScratchDatabase uses admin_ to create its uniquely
 * named database and drops it at destruction, and the server controls shell out to
 * scripts/test-servers.sh. SilentListener binds a port the system chooses and never accepts on it.
 */
#include "TestServers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "Query.h"

namespace tevra::test {
namespace {

// Throws std::runtime_error for a variable that is unset or empty, naming it and saying how to set
// it.
std::string env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value || !*value)
    throw std::runtime_error(name +
                             " is not set: run the tests through scripts/test.sh, or start the "
                             "servers with scripts/test-servers.sh start and eval its env output "
                             "(with TEVRA_SERVER_SETS counting set 1 and those that "
                             "tests/server-sets.json lists, for the tests that take a set of "
                             "their own)");
  return value;
}

// "" for the servers every test shares, or "_n" for set n, which ctest handed
// to this test alone as "id:n,slots:1" of its first resource group.
std::string serverSetSuffix() {
  const char* type = std::getenv("CTEST_RESOURCE_GROUP_0");
  if (!type || std::string(type) != "servers") return {};
  const std::string group = env("CTEST_RESOURCE_GROUP_0_SERVERS");
  const std::size_t id = group.find("id:");
  if (id == std::string::npos) throw std::runtime_error("no server set in '" + group + "'");
  // For "id:3,slots:1", the text between "id:" and the next comma is "3", giving "_3". With no
  // comma, find returns npos and substr takes the rest of the text.
  return "_" + group.substr(id + 3, group.find(',', id) - (id + 3));
}

Server serverAt(const std::string& host) {
  return Server{host, env("TEVRA_TEST_USER"), env("TEVRA_TEST_PASSWORD")};
}

void runScript(const std::string& command, const std::string& host) {
  const std::string line =
      std::string(TEVRA_SOURCE_DIR) + "/scripts/test-servers.sh " + command + " " + host;
  if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + line);
}

}  // namespace

const Server& masterServer() {
  // Read once per process. If env throws, the static is left uninitialized and the next call tries
  // again.
  static const Server master = serverAt(env("TEVRA_TEST_MASTER" + serverSetSuffix()));
  return master;
}

const std::vector<Server>& slaveServers() {
  static const std::vector<Server> slaves = [] {
    std::vector<Server> list;
    std::stringstream hosts(env("TEVRA_TEST_SLAVES" + serverSetSuffix()));
    // Splits on commas and skips empty pieces, so "a,,b," gives two slaves.
    for (std::string host; std::getline(hosts, host, ',');)
      if (!host.empty()) list.push_back(serverAt(host));
    return list;
  }();
  return slaves;
}

void configure(db::Connection& connection, const Server& server, const std::string& database) {
  connection.setServer(server.host);
  connection.setUser(server.user);
  connection.setPassword(server.password);
  connection.setDatabase(database);
}

ScratchDatabase::ScratchDatabase(const Server& server, const std::string& prefix)
    : server_(server) {
  static std::atomic<int> counter{0};
  // The pid keeps processes apart and the clock keeps runs apart. The counter separates two
  // databases made in one process within the same clock tick.
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count() % 1000000000;
  name_ = prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(stamp) + "_" +
          std::to_string(counter++);
  // The test:: qualifier is needed because the member configure would otherwise hide the free
  // function. With no database given, admin_ can run CREATE DATABASE before the database exists.
  test::configure(admin_, server_);
  admin_.executeDirect("CREATE DATABASE `" + name_ + "`");
  admin_.setDatabase(name_);
  admin_.disconnect();
}

ScratchDatabase::~ScratchDatabase() {
  // Destructors are noexcept by default, so an exception leaving this one would end the program;
  // every failure of the drop is therefore swallowed.
  try {
    admin_.disconnect();
    admin_.executeDirect("DROP DATABASE IF EXISTS `" + name_ + "`");
  } catch (const std::exception&) {
    // A server stopped by a fault test may be gone; its data folder is scratch.
  }
}

void ScratchDatabase::exec(const std::string& sql) { admin_.executeDirect(sql); }

void ScratchDatabase::configure(db::Connection& connection) const {
  test::configure(connection, server_, name_);
}

int ScratchDatabase::sessionsRunning(const std::string& prefix) const {
  db::Connection connection;
  // This connection names no database, so its own count query is not matched by the db filter.
  test::configure(connection, server_);
  db::Query query(connection);
  // left(info, n) compares the first prefix.size() characters of each running statement with the
  // escaped prefix; name_ is escaped as well.
  query.setSql("select count(*) from information_schema.processlist where db = '" +
               connection.escape(name_) + "' and left(info, " + std::to_string(prefix.size()) +
               ") = '" + connection.escape(prefix) + "'");
  query.open();
  return static_cast<int>(query.field(0).asInteger());
}

// Each control runs scripts/test-servers.sh with its command and the host, and throws when the
// script exits non-zero.
void killServer(const std::string& host) { runScript("kill", host); }
void stopServer(const std::string& host) { runScript("stop", host); }
void startServer(const std::string& host) { runScript("start", host); }
void freezeServer(const std::string& host) { runScript("freeze", host); }
void thawServer(const std::string& host) { runScript("thaw", host); }

ThawBack::~ThawBack() {
  try {
    // Thaws only when the test marked the server frozen. A failure is swallowed for the same
    // reason as in ScratchDatabase's destructor.
    if (frozen) thawServer(host_);
  } catch (const std::exception&) {
  }
}

SilentListener::SilentListener(const std::string& host) {
  socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  // The zeroed address leaves port 0, so bind takes a free port, which getsockname then reports.
  // Listening without ever calling accept lets a connect complete in the backlog and then hear
  // nothing.
  if (socket_ < 0 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket_, 16) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on " + host);
  port_ = ntohs(address.sin_port);
}

void SilentListener::close() {
  // Setting -1 makes a second close do nothing, including the destructor's call after an explicit
  // close.
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

}  // namespace tevra::test
