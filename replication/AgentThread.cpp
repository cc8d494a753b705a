#include "AgentThread.h"

#include <QThread>

namespace tevra::replication {

// Placeholder until the replication pass lands: the worker only waits for its end.

TAgentThread::TAgentThread(TSlaveRoster* roster, std::string masterServer,
                           std::string masterDatabase, std::string masterUser,
                           std::string masterPassword, std::string slaveServer,
                           std::string slaveDatabase, std::string slaveUser,
                           std::string slavePassword, TMessageLog* logMemo,
                           std::shared_ptr<THandOff> handOff, int masterPort, TAgentTimings timings)
    : Roster(roster),
      MasterServer(std::move(masterServer)),
      MasterDatabase(std::move(masterDatabase)),
      MasterUser(std::move(masterUser)),
      MasterPassword(std::move(masterPassword)),
      SlaveServer(std::move(slaveServer)),
      SlaveDatabase(std::move(slaveDatabase)),
      SlaveUser(std::move(slaveUser)),
      SlavePassword(std::move(slavePassword)),
      LogMemo(logMemo),
      HandOff(std::move(handOff)),
      MasterPort(masterPort),
      Timings(timings) {}

TAgentThread::~TAgentThread() = default;

void TAgentThread::Terminate() { requestInterruption(); }

bool TAgentThread::Terminated() const { return isInterruptionRequested(); }

void TAgentThread::run() {
  while (!Terminated()) QThread::msleep(20);
}

}  // namespace tevra::replication
