#pragma once

namespace tevra::app {

class TAgentCore;

// The hidden "Opitemrece sync" command: one synchroniser per row of the
// core's roster, comparing opitemrece between the master and that slave and
// repairing the days that differ. They are not registered, Stop does not end
// them, and they report only through the core's message log. Returns at once.
void Button2Click(TAgentCore& core);

// The same from the command line (--sync-opitemrece): returns when every
// synchroniser has ended, with progress on standard error meanwhile, and
// gives the exit status: 0 when every date compared equal or was repaired,
// 2 when dates were left different (checksums that differ beside equal
// counts, unless `repairMismatch` repairs them too; rows the slave refused),
// 1 when an error ended a synchroniser.
int RunOpitemreceSync(TAgentCore& core, bool repairMismatch = false);

}  // namespace tevra::app
