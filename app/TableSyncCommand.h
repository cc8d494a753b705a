#pragma once

namespace tevra::app {

class TAgentCore;

// The hidden "Opitemrece sync" command: one synchroniser per row of the
// core's roster, comparing opitemrece between the master and that slave and
// repairing the days that differ. They are not registered, Stop does not end
// them, and they report only through the core's message log. Returns at once.
void Button2Click(TAgentCore& core);

// The same from the command line (--sync-opitemrece): returns when every
// synchroniser has ended, with progress on standard error meanwhile; 0 when
// every comparison ended, 1 when any ended on an error that escaped it.
int RunOpitemreceSync(TAgentCore& core);

}  // namespace tevra::app
