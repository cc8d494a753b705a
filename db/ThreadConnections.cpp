/*
 * Owns a master and a slave connection, each with its own query, for one worker thread.
 * OpenConnections builds both pairs from the stored logins and options, and CloseConnections
 * releases them. Both hold cutMutex_, so CutConnections, called from another thread, sees either
 * no connections or complete ones. Once cut_ is set it stays set, and every later OpenConnections
 * cancels what it makes.
 */
#include "ThreadConnections.h"

#include <cstdio>
#include <exception>

namespace tevra::db {

namespace {

Login onDefaultPort(Login login) {
  login.port = 0;
  return login;
}

}  // namespace

ThreadConnections::ThreadConnections(Login master, Login slave, Options options)
    : masterLogin_(std::move(master)),
      slaveLogin_(onDefaultPort(std::move(slave))),
      options_(std::move(options)) {}

ThreadConnections::~ThreadConnections() { CloseConnections(); }

bool ThreadConnections::SlaveIsMaster() const {
  return slaveLogin_.server == masterLogin_.server &&
         slaveLogin_.database == masterLogin_.database;
}

void ThreadConnections::OpenConnections() {
  // This runs before cutMutex_ is taken: CloseConnections locks the same non-recursive mutex, so
  // calling it under the lock would deadlock.
  CloseConnections();
  const auto make = [this](const Login& login, std::unique_ptr<Connection>& connection,
                           std::unique_ptr<Query>& query) {
    connection = std::make_unique<Connection>();
    connection->setLogin(login);
    connection->setCompression(options_.compression);
    connection->setCharset(options_.charset);
    connection->setReadTimeout(options_.readTimeout);
    connection->setWriteTimeout(options_.writeTimeout);
    connection->setConnectTimeout(options_.connectTimeout);
    query = std::make_unique<Query>(*connection);
    query->setParamCheck(false);
  };
  std::lock_guard<std::mutex> lock(cutMutex_);
  make(masterLogin_, MasterConnection, MasterQuery);
  make(slaveLogin_, SlaveConnection, SlaveQuery);
  // A cut made before this open still applies to the fresh connections.
  if (cut_) {
    MasterConnection->cancel();
    SlaveConnection->cancel();
  }
}

void ThreadConnections::CloseConnections() noexcept {
  std::lock_guard<std::mutex> lock(cutMutex_);
  // Each query was built on its connection, so the queries are released first.
  SlaveQuery.reset();
  SlaveConnection.reset();
  MasterQuery.reset();
  MasterConnection.reset();
}

void ThreadConnections::CutConnections() noexcept {
  std::lock_guard<std::mutex> lock(cutMutex_);
  cut_ = true;
  if (MasterConnection) MasterConnection->cancel();
  if (SlaveConnection) SlaveConnection->cancel();
}

bool ThreadConnections::RunWithConnections(const std::string& who,
                                           const std::function<void()>& body) noexcept {
  bool ok = false;
  try {
    OpenConnections();
    body();
    ok = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s ended on an error: %s\n", who.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "%s ended on an unknown error\n", who.c_str());
  }
  // Reached after success and after either catch, so the connections are released however the body
  // ended.
  CloseConnections();
  return ok;
}

}  // namespace tevra::db
