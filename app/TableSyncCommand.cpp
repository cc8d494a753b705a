/*
 * Runs the opitemrece table synchronisers over every roster row. Button2Click starts them and
 * returns. RunOpitemreceSync waits for them and turns the outcome into an exit status. Both use
 * the roster's slave logins and the workers' connection time-outs.
 */
#include "TableSyncCommand.h"

#include "AgentCore.h"
#include "OpitemreceSync.h"

namespace tevra::app {
namespace {

// One slave login per roster row, in row order.
std::vector<db::Login> slavesOf(TAgentCore& core) {
  // An empty roster gives no logins.
  std::vector<db::Login> slaves;
  for (const TRosterRow& row : core.roster().rows())
    slaves.push_back(TAgentCore::SlaveLogin(row));
  return slaves;
}

// The synchronisers' connections are held to the workers' time-outs.
tablesync::TConnectionTimeouts timeoutsOf(const TAgentCore& core) {
  const replication::TAgentTimings& worker = core.timings().worker;
  // Braced initialisation fills TConnectionTimeouts positionally: read, write, then connect.
  return {worker.readTimeout, worker.writeTimeout, worker.connectTimeout};
}

}  // namespace

void Button2Click(TAgentCore& core) {
  tablesync::StartTableSynchronizers(core.settings(), slavesOf(core), &core.log(),
                                     core.handOff(), false, timeoutsOf(core));
}

int RunOpitemreceSync(TAgentCore& core, bool repairMismatch, bool dryRun) {
  tablesync::TSyncRunOptions options;
  options.repairMismatch = repairMismatch;
  options.dryRun = dryRun;
  options.timeouts = timeoutsOf(core);
  // The run's result is reduced to the exit status documented in the header, which main returns to
  // the shell.
  return tablesync::RunTableSynchronizers(core.settings(), slavesOf(core), &core.log(),
                                          core.handOff(), options)
      .exitStatus();
}

}  // namespace tevra::app
