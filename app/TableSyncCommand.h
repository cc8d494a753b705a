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
// 2 when dates were left different (rows that differ beside equal counts,
// unless `repairMismatch` repairs them too; writes the slave refused or whose
// row it no longer held) or could not be compared (a checksum failed), 1 when
// an error ended a synchroniser. `dryRun` writes nothing and prints the
// statements a repair would run on standard output; every date they would
// change counts as left different.
int RunOpitemreceSync(TAgentCore& core, bool repairMismatch = false, bool dryRun = false);

}  // namespace tevra::app
