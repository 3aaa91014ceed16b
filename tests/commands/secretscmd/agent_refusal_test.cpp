// The sync and sharing commands that an agent may not run refuse it before
// anything is read or sent, and the refusal names the command once: the
// refusal is labelled where it is made, and the sync error around it must
// not label it again.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/secretscmd/access.h"
#include "commands/secretscmd/inprocess.h"
#include "commands/secretscmd/sync_errors.h"
#include "support/testenv.h"

namespace zv::secretscmd {
namespace {

// Counts matches that do not overlap, since the search goes on after the end of each one. The word
// must not be empty, or the search would find the same spot for ever.
size_t Count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

TEST(AgentRefusal, EverySyncAndSharingCommandNamesItselfOnce) {
  testing::ScopedHome home;
  CallerIdentifier saved = CallerHook();
  CallerHook() = [](const ctx::Context&) -> Result<secrets::Identity> {
    secrets::Identity id;
    id.PID = static_cast<int>(::getpid());
    id.Path = "/opt/claude/claude";
    id.Fingerprint = std::string(64, 'a');
    id.Adapter = "claude";
    return id;
  };
  const std::string device(22, 'A');
  struct Case {
    std::vector<std::string> args;
    std::string label;
  };
  const std::vector<Case> cases = {
      {{"sync", "settle", "API_KEY", "--keep", "local"}, "secrets sync settle"},
      {{"sync", "disable", "--purge", "--yes"}, "secrets sync disable --purge"},
      {{"sync", "recover", "--vault-id", device, "--yes"}, "secrets sync recover"},
      {{"sync", "recover", "--cancel"}, "secrets sync recover"},
      {{"sync", "enable", "--accept-sealed"}, "secrets sync enable --accept-sealed"},
      {{"sync", "rotate-recovery", "--yes"}, "secrets sync rotate-recovery"},
      {{"devices", "remove", device, "--yes"}, "secrets devices remove"},
      {{"devices", "approve", "zvj1-code"}, "secrets devices approve"},
      {{"devices", "rotate", "--yes"}, "secrets devices rotate"},
      {{"members", "remove", "bob@example.com", "--yes"}, "secrets members remove"},
      {{"members", "role", "bob@example.com", "editor"}, "secrets members role"},
  };
  std::vector<Ran> runs;
  for (const Case& c : cases) runs.push_back(RunCmd(c.args));
  CallerHook() = saved;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Ran& r = runs[i];
    SCOPED_TRACE(c.label);
    EXPECT_EQ(r.code(), 6) << r.err_text;
    ASSERT_TRUE(r.err);
    // Stops here if the error holds no sync failure, because the next line reads through the
    // pointer.
    ASSERT_NE(AsSyncFailure(r.err), nullptr) << r.err.Message();
    EXPECT_EQ(AsSyncFailure(r.err)->reason, "agent_refused");
    // rfind from position 0 can match only at the start, so this tests a prefix: the label, then
    // the adapter found above.
    EXPECT_EQ(r.err.Message().rfind(c.label + ": claude is running above this process", 0), 0u) << r.err.Message();
    // Each label holds "secrets " once, so a label added a second time by the surrounding error
    // would make the count 2.
    EXPECT_EQ(Count(r.err.Message(), "secrets "), 1u) << r.err.Message();
  }
}

}  // namespace
}  // namespace zv::secretscmd
