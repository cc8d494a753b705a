#pragma once

namespace tevra::app {

class TAgentCore;

// Compares opitemrece between the master and every slave of the core's
// roster and repairs the days that differ; the lines go to the core's message
// log. Returns 0 when every comparison ended, 1 when any ended on an error.
int RunOpitemreceSync(TAgentCore& core);

}  // namespace tevra::app
