#include "adapters/grok/runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <dirent.h>

#include "support/agent_standins.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::grok {
namespace {

class Substituter : public framework::SecretSubstituter {
 public:
  Result<std::vector<std::string>> SubstituteEnv(const ctx::Context&,
                                                 const std::vector<std::string>& env) const override {
    std::vector<std::string> out;
    for (std::string e : env) {
      // Replaces the first reference in an entry; 15 is the length of "${secret:token}".
      size_t at = e.find("${secret:token}");
      if (at != std::string::npos) e.replace(at, 15, "s3cret");
      out.push_back(e);
    }
    return out;
  }
};

// A folder that cannot be opened counts as holding no prompt files.
bool NoPromptFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  bool none = true;
  while (dirent* e = d ? ::readdir(d) : nullptr)
    if (std::string(e->d_name).find("-prompt-") != std::string::npos) none = false;
  if (d) ::closedir(d);
  return none;
}

TEST(GrokRunner, SecretReferencesNeedAResolver) {
  zv::testing::TempDir dir, tmp;
  zv::testing::ScopedEnv env;
  // A temporary folder of its own keeps other processes' prompt files out of the check.
  env.Set("TMPDIR", tmp.path());
  const std::string marker = dir.Join("ran");
  const std::string program = zv::testing::WriteScript(
      dir.path(), "grok",
      "touch " + marker + "\nprintf '%s|%s|%s\\n' \"$TOKEN\" \"${ld_preload-unset}\" \"${LD_PRELOAD-unset}\" >&2\n");
  AgentAdapter a(program, {});
  // The filter is case-sensitive: lower-case ld_preload reaches the script, while LD_PRELOAD is
  // removed and prints as "unset".
  const std::vector<std::string> extra = {"TOKEN=${secret:token}", "ld_preload=kept",
                                          "LD_PRELOAD=dropped"};
  Result<framework::EventReceiver> refused =
      a.Stream(ctx::Context::Background(), {"p", extra, nullptr});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "grok: resolve env secrets: adapters: env references a secret but no secrets resolver "
            "is wired");
  // The missing marker proves that the refusal came before the script ran.
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  EXPECT_TRUE(NoPromptFiles(tmp.path()));

  Result<framework::EventReceiver> q =
      a.Stream(ctx::Context::Background(), {"p", extra, std::make_shared<Substituter>()});
  ASSERT_TRUE(q.ok()) << q.error().Message();
  std::vector<framework::Event> got;
  while (auto e = q->Receive()) got.push_back(*e);
  EXPECT_EQ(got, (std::vector<framework::Event>{{"stderr", "stderr", "s3cret|kept|unset\n", 0},
                                                {"done", "", "", 0}}));
  EXPECT_TRUE(NoPromptFiles(tmp.path()));
}

}  // namespace
}  // namespace zv::grok
