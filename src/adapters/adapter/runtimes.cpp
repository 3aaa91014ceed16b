#include "adapters/adapter/runtimes.h"

#include <vector>

#include "adapters/adapter/registry.h"
#include "adapters/agy/emitter.h"
#include "adapters/claude_code/agentadapter.h"
#include "adapters/claude_code/register.h"
#include "adapters/claude_code/signin.h"
#include "adapters/codex/agentadapter.h"
#include "adapters/codex/register.h"
#include "adapters/cursor/binary.h"
#include "adapters/cursor/installable.h"
#include "adapters/dsh/register.h"
#include "adapters/grok/register.h"
#include "adapters/grok/runner.h"
#include "adapters/omp/register.h"
#include "adapters/omp/runner.h"
#include "adapters/opencode/program.h"
#include "adapters/opencode/register.h"
#include "adapters/pi/register.h"
#include "adapters/portable/emitter.h"

namespace zv::adapter {
namespace {

// How setup finds each runtime's program and asks whether the user is
// signed in: Claude Code and Codex have status commands; for the others
// setup can only tell whether the program is there.
constexpr std::string_view kClaudeSignInArgs[] = {"auth", "status", "--json"};
constexpr std::string_view kCodexSignInArgs[] = {"login", "status"};
constexpr SignInCommand kClaudeSignIn = {.program = "claude",
                                         .program_env = claude_code::kClaudeBinVariable,
                                         .args = kClaudeSignInArgs,
                                         .parse = claude_code::ParseSignInState,
                                         .login_hint = "run `claude auth login`"};
constexpr SignInCommand kCodexSignIn = {.program = "codex",
                                        .program_env = codex::kCodexBinVariable,
                                        .args = kCodexSignInArgs,
                                        .parse = SignInTextState,
                                        .login_hint = "run `codex login`",
                                        .key_env = "OPENAI_API_KEY"};

// What each runtime's package files and how setup probes it, by the id of
// its row in runtimeinfo's table.
struct Hooks {
  std::string_view id;
  void (*install)(Registry& registry) = nullptr;
  SetupProbe setup_probe;
};

constexpr Hooks kHooks[] = {
    {.id = "agy", .install = agy::Register},
    {.id = "claude-code", .install = claude_code::Register, .setup_probe = {.sign_in = &kClaudeSignIn}},
    {.id = "codex", .install = codex::Register, .setup_probe = {.sign_in = &kCodexSignIn}},
    {.id = "cursor",
     .install = cursor::Register,
     .setup_probe = {.find_program = cursor::ResolveBinary, .missing_action = "install agent"}},
    {.id = "dsh", .install = dsh::Register},
    {.id = "grok",
     .install = grok::Register,
     .setup_probe = {.find_program = grok::ResolveBinary, .missing_action = "install grok"}},
    {.id = "omp",
     .install = omp::Register,
     .setup_probe = {.find_program = omp::ResolveBinary, .missing_action = "install omp"}},
    {.id = "opencode",
     .install = opencode::Register,
     .setup_probe = {.find_program = opencode::ResolveBinary, .missing_action = "install opencode"}},
    {.id = "pi", .install = pi::Register},
    {.id = "portable", .install = portable::Register},
};

}  // namespace

// Each row of runtimeinfo's table with its hooks, in the table's order,
// joined once, the first time a caller asks.
std::span<const Runtime> Runtimes() {
  static const std::vector<Runtime> rows = [] {
    std::vector<Runtime> out;
    for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
      Runtime r{.info = d};
      for (const Hooks& h : kHooks) {
        if (h.id != d.id) continue;
        r.install = h.install;
        r.setup_probe = h.setup_probe;
      }
      out.push_back(r);
    }
    return out;
  }();
  return rows;
}

const Runtime* FindRuntime(std::string_view id) {
  for (const Runtime& r : Runtimes()) {
    if (r.info.id == id) return &r;
  }
  return nullptr;
}

// The built-in runtimes: each row's registration function files its
// package's implementations, once, the first time DefaultRegistry is used.
void RegisterBuiltinRuntimes(Registry& registry) {
  for (const Runtime& r : Runtimes()) {
    if (r.install != nullptr) r.install(registry);
  }
}

}  // namespace zv::adapter
