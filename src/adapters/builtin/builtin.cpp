#include "adapters/builtin/builtin.h"

#include "adapters/agy/behaviour.h"
#include "adapters/agy/emitter.h"
#include "adapters/claude_code/agentadapter.h"
#include "adapters/claude_code/behaviour.h"
#include "adapters/claude_code/register.h"
#include "adapters/claude_code/signin.h"
#include "adapters/codex/agentadapter.h"
#include "adapters/codex/behaviour.h"
#include "adapters/codex/register.h"
#include "adapters/codex/retarget.h"
#include "adapters/cursor/behaviour.h"
#include "adapters/cursor/binary.h"
#include "adapters/cursor/installable.h"
#include "adapters/dsh/behaviour.h"
#include "adapters/dsh/register.h"
#include "adapters/framework/behaviour.h"
#include "adapters/framework/signin.h"
#include "adapters/grok/behaviour.h"
#include "adapters/grok/register.h"
#include "adapters/grok/runner.h"
#include "adapters/omp/behaviour.h"
#include "adapters/omp/register.h"
#include "adapters/omp/runner.h"
#include "adapters/opencode/behaviour.h"
#include "adapters/opencode/program.h"
#include "adapters/opencode/register.h"
#include "adapters/pi/behaviour.h"
#include "adapters/pi/register.h"
#include "adapters/portable/behaviour.h"
#include "adapters/portable/emitter.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::builtin {
namespace {

using framework::kNoHook;
using framework::SetupProbe;
using framework::SignInCommand;

// How setup finds each runtime's program and asks whether the user is
// signed in: Claude Code and Codex have status commands; for the others
// setup can only tell whether the program is there, or asks the registered
// agent adapter for its binary (no probe).
constexpr std::string_view kClaudeSignInArgs[] = {"auth", "status", "--json"};
constexpr std::string_view kCodexSignInArgs[] = {"login", "status"};
constexpr std::string_view kClaudeSignInFiles[] = {".credentials.json", ".claude.json"};
constexpr std::string_view kCodexSignInFiles[] = {"auth.json"};
constexpr SignInCommand kClaudeSignIn = {.program = "claude",
                                         .program_env = claude_code::kClaudeBinVariable,
                                         .args = kClaudeSignInArgs,
                                         .parse = claude_code::ParseSignInState,
                                         .login_hint = "run `claude auth login`",
                                         .sign_in_files = kClaudeSignInFiles};
constexpr SignInCommand kCodexSignIn = {.program = "codex",
                                        .program_env = codex::kCodexBinVariable,
                                        .args = kCodexSignInArgs,
                                        .parse = framework::SignInTextState,
                                        .login_hint = "run `codex login`",
                                        .key_env = "OPENAI_API_KEY",
                                        .sign_in_files = kCodexSignInFiles};

// Every hook of every row is given or declared absent (kNoHook), and every
// row has its Behaviour: the table test refuses a row that leaves one out.
// An optional capability (settle_home) is named only by the rows that
// offer it.
constexpr framework::RuntimeHooks kHooks[] = {
    {.id = runtimeinfo::kAgy, .install = agy::Register, .setup_probe = kNoHook,
     .behaviour = agy::Behaviour},
    {.id = runtimeinfo::kClaudeCode,
     .install = claude_code::Register,
     .setup_probe = SetupProbe{.sign_in = &kClaudeSignIn},
     .behaviour = claude_code::Behaviour},
    {.id = runtimeinfo::kCodex,
     .install = codex::Register,
     .setup_probe = SetupProbe{.sign_in = &kCodexSignIn},
     .behaviour = codex::Behaviour,
     .settle_home = codex::SettleHomeForRun},
    {.id = runtimeinfo::kCursor,
     .install = cursor::Register,
     .setup_probe =
         SetupProbe{.find_program = cursor::ResolveBinary, .missing_action = "install agent"},
     .behaviour = cursor::Behaviour},
    {.id = runtimeinfo::kDsh, .install = dsh::Register, .setup_probe = kNoHook,
     .behaviour = dsh::Behaviour},
    {.id = runtimeinfo::kGrok,
     .install = grok::Register,
     .setup_probe =
         SetupProbe{.find_program = grok::ResolveBinary, .missing_action = "install grok"},
     .behaviour = grok::Behaviour},
    {.id = runtimeinfo::kOmp,
     .install = omp::Register,
     .setup_probe =
         SetupProbe{.find_program = omp::ResolveBinary, .missing_action = "install omp"},
     .behaviour = omp::Behaviour},
    {.id = runtimeinfo::kOpenCode,
     .install = opencode::Register,
     .setup_probe =
         SetupProbe{.find_program = opencode::ResolveBinary, .missing_action = "install opencode"},
     .behaviour = opencode::Behaviour},
    {.id = runtimeinfo::kPi, .install = pi::Register, .setup_probe = kNoHook,
     .behaviour = pi::Behaviour},
    {.id = runtimeinfo::kPortable, .install = portable::Register, .setup_probe = kNoHook,
     .behaviour = portable::Behaviour},
};

}  // namespace

std::span<const framework::RuntimeHooks> Hooks() { return kHooks; }

void Install() { framework::InstallRuntimeHooks(kHooks); }

}  // namespace zv::builtin
