// A whole `codex exec` session run offline, for the tests that check what
// the pinned codex program itself loads from what zv wrote and what it runs.
//
// The stand-in of the Responses API plays a model that follows the kit: its
// first answer of a session calls the code-mode tool `exec` with a script
// that runs each of the given shell commands through `tools.exec_command`
// (a skill's helper, say), and every later answer is the text "done". Every
// request is kept, so a test reads from Codex's own requests what reached
// the model: the skills list, the agent roles of the spawn tool, the
// AGENTS.md instructions and the output of the commands the tool ran.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/registry_standin.h"
#include "support/testenv.h"

namespace zv::testing {

class CodexModelStandin {
 public:
  CodexModelStandin();
  std::string url() const { return server_->url(); }
  // Starts the next session: its first answer runs commands (none: the
  // answer is "done" at once), and the readers below see only its requests.
  void NextSession(std::vector<std::string> commands = {});
  // The bodies of the session's /v1/responses requests, in order.
  std::vector<std::string> RequestBodies() const;
  // The "input" (instructions, skills, additional tools) and "tools" of
  // every request, encoded, one after the other.
  std::string OfferedText() const;
  // The text of every tool output the program sent back to the model.
  std::string ToolOutputs() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  size_t from_ = 0;  // the first request of the session
  std::unique_ptr<RegistryStandin> server_;
};

struct CodexSessionOptions {
  std::string program;  // the codex program
  std::string home;     // HOME; CODEX_HOME is <home>/.codex as RunZv sets it
  std::string cwd;      // the folder the session starts in
  std::map<std::string, std::string> env;
  // Hooks run without the trust Codex asks for in its terminal; the kit's
  // hooks are what the test checks.
  bool bypass_hook_trust = true;
  int timeout_seconds = 120;
};

// The config.toml lines that send codex to the stand-in (the user's own
// settings, as a test seeds them).
std::string CodexStandinConfig(const std::string& api_url);

// `codex exec --strict-config --skip-git-repo-check` with no sandbox (the
// commands the model runs write their marker files where the test reads
// them) and the prompt "hi".
RunResult RunCodexSession(const CodexSessionOptions& opts);

}  // namespace zv::testing
