/*
 * Copies the agent's REPLICATION keys from the profile into timings, leaving each field as it was
 * when its key is absent or not positive.
 */
#include "AgentSettings.h"

namespace tevra::app {

void ReadAgentSettings(const TProfileReader& ini, replication::TAgentTimings& timings) {
  constexpr const char* kSection = "REPLICATION";
  if (const auto seconds = ini.ReadInteger(kSection, "READ_TIMEOUT", 0); seconds > 0)
    timings.readTimeout = static_cast<unsigned>(seconds);
  if (const auto seconds = ini.ReadInteger(kSection, "WRITE_TIMEOUT", 0); seconds > 0)
    timings.writeTimeout = static_cast<unsigned>(seconds);
  if (const auto seconds = ini.ReadInteger(kSection, "CONNECT_TIMEOUT", 0); seconds > 0)
    timings.connectTimeout = static_cast<unsigned>(seconds);
  if (const auto seconds = ini.ReadInteger(kSection, "GAP_GRACE", 0); seconds > 0)
    timings.gapGrace = static_cast<std::int64_t>(seconds) * 1000;
  if (const auto seconds = ini.ReadInteger(kSection, "STALL_TIME", 0); seconds > 0)
    timings.stall = static_cast<std::int64_t>(seconds) * 1000;
  const std::string compression = ini.ReadString(kSection, "COMPRESSION", "");
  // Only an exact one-letter Y or N counts, so "Yes", "1" or an empty value leave compression as
  // it was.
  if (compression == "Y" || compression == "y") timings.compression = true;
  if (compression == "N" || compression == "n") timings.compression = false;
}

}  // namespace tevra::app
