#include "TableSyncCommand.h"

#include "AgentCore.h"
#include "OpitemreceSync.h"

namespace tevra::app {
namespace {

tablesync::TMasterSettings masterOf(const TAgentCore& core) {
  const TMasterSettings& s = core.settings();
  return {s.Server, s.Database, s.User, s.Password, s.Port};
}

}  // namespace

void Button2Click(TAgentCore& core) {
  tablesync::StartTableSynchronizers(masterOf(core), core.roster().snapshot(), &core.log(),
                                     core.handOff());
}

int RunOpitemreceSync(TAgentCore& core, bool repairMismatch) {
  tablesync::TSyncRunOptions options;
  options.repairMismatch = repairMismatch;
  return tablesync::RunTableSynchronizers(masterOf(core), core.roster().snapshot(), &core.log(),
                                          core.handOff(), options)
      .exitStatus();
}

}  // namespace tevra::app
