#pragma once

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AgentCore.h"
#include "TestServers.h"

namespace tevra::test {

// Serves events until the condition holds or the timeout passes.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 15000);

// Clicks Start and serves events until its connect attempt has ended (Start
// completes from the event loop); true when the core then runs.
bool StartAndWait(app::TAgentCore& core);

// The host's pauses, shortened so the suite stays fast.
app::TRunTimings ShortTimings();

// A master database with the control tables, two slaves registered in
// replicate_slave (one database on each slave server, both holding the
// application table demo_item), and an INI file that points the agent at the
// master.
class AgentFixture : public ::testing::Test {
 public:
  void SetUp() override;

  // Writes an INI file for the master; extra lines go into section SECURITY
  // after the four text settings.
  std::string WriteIni(const std::string& extraLines = {}, const std::string& server = {});
  // A core whose settings come from the fixture's INI file.
  std::unique_ptr<app::TAgentCore> MakeCore(std::vector<std::string> arguments = {},
                                            const std::string& iniPath = {});

  // Runs a statement on the master over a new connection (a fault test may
  // have restarted the server under an older one).
  void ExecMaster(const std::string& sql);
  // The rows of a statement on the master, every value as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> MasterRows(const std::string& sql);
  // (last_active, computer_name) of every lock row.
  std::vector<std::vector<std::string>> LockRows() {
    return MasterRows("select last_active, computer_name from replicate_lock");
  }

  std::unique_ptr<ScratchDatabase> master;
  std::vector<std::unique_ptr<ScratchDatabase>> slaves;
  QTemporaryDir dir;
  std::string iniPath;
};

}  // namespace tevra::test
