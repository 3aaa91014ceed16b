/*
 * Builds the `zv skill` command group and carries out its five subcommands. NewSub wraps an action
 * in a command whose Run packs flags, context and streams into an Invocation and hands that to the
 * action. Verify, remove, repair and upgrade pass through Resolving, which turns the reference
 * into a ParsedRef for the env service, while install takes the raw reference because it touches
 * the kit's own install first. Messages for people go to standard error, which leaves standard
 * output to JSON. Exit codes are attached close to the failing call, with the sentinel errors
 * telling the cases apart.
 */
#include "commands/skillopscmd/skillopscmd.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "adapters/framework/installmodes.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/diagnostic.h"
#include "cli/render/envelope.h"
#include "kits/kitengine/kitengine.h"
#include "core/kitsource/kitsource.h"
#include "install/installtxn/lifecycle.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::skillopscmd {

// Callers match these with errors::Is, and their text leads the wrapped message. A bad reference
// exits with 2, a skill that is not found with 5 and a missing runtime block with 4. Install also
// tests the last two to decide whether a failed resolve may be passed over.
ZV_DEFINE_SENTINEL(ErrBadReference, "zv skill: bad reference")
ZV_DEFINE_SENTINEL(ErrSkillNotFound, "zv skill: not found")
ZV_DEFINE_SENTINEL(ErrNoRuntimeBlock, "zv skill: skill declares no runtime block (no env to manage)")

namespace {

using cmdtree::Command;
using help::ExitCode;

constexpr const char* kSkillPattern = "^[a-z0-9][a-z0-9_:-]*$";

// A failure with its exit code; a file-not-found cause never exits 0.
Error Coded(Error err, int code) {
  if (code == 0 && fsutil::IsNotExist(err)) code = 1;
  return err.WithExitCode(code);
}

// A failed flag lookup gives the same empty string as an unset flag, so callers have one case to
// handle and LocalKitsDir picks the default.
std::string KitsDirFlag(Command& c) {
  auto v = c.Flags().GetString("kits-dir");
  return v.ok() ? *v : std::string();
}

// Holds references to the command and its two streams, so it must not outlive the Run call that
// made it.
struct Invocation {
  Command& cmd;
  flags::UniversalFlags uf;
  ctx::Context ctx;
  io::Writer& err;
  io::Writer& out;
};

// The braces fill the members in declaration order; reordering the struct means reordering this
// list as well.
Invocation Invoke(Command& c) {
  return Invocation{c, flags::FromCmd(c).Normalize(), c.Context(), c.ErrOrStderr(),
                    c.OutOrStdout()};
}

// A failed write is ignored on purpose: an action that has done its work still returns success
// when its status line cannot be shown.
void Say(Invocation& in, const std::string& line) {
  if (!in.uf.Quiet) (void)in.err.Write(line);
}

// The code a service failure exits with: a missing uv or pnpm is an unmet
// dependency the user can fix.
int ServiceCode(const Error& e) {
  return errors::Is(e, skillenv::ErrToolMissing()) ? 4 : 1;
}

// Asks the env service for the health of one env and reports it either as JSON or as text. The
// status then decides the exit code in both modes, so a script can rely on the code without
// reading the output.
Error Verify(Invocation& in, const ParsedRef& ref) {
  auto st = skillenv::Verify(in.ctx, ref.Env);
  if (!st.ok()) return Coded(Errorf("verify: {}", st.error()), 1);
  std::string name = skillenv::StatusName(*st);
  if (in.uf.JSON) {
    json::Object o;
    o.Set("kit", ref.Kit);
    o.Set("skill", ref.Skill);
    o.Set("status", name);
    // With HTML escaping off, characters such as < and & stay as they are in the output. The
    // object is written bare, without the envelope that EmitAddedSkill uses, so readers find the
    // status at the top level.
    json::EncodeOptions opts;
    opts.escape_html = false;
    opts.trailing_newline = true;
    if (Error e = in.out.Write(json::Encode(json::Value(std::move(o)), opts))) return e;
    // Reached only after a successful write; a failed one returns above and leaves the mark unset.
    render::MarkJSONResultWritten();
  } else if (*st == skillenv::Status::Ok) {
    Say(in, fmt::format("[OK] {}/{} env is healthy\n", ref.Kit, ref.Skill));
  } else if (*st == skillenv::Status::Missing) {
    render::WriteDiagnostic(
        in.err, in.uf,
        fmt::format("The {}/{} runtime environment is not installed.", ref.Kit, ref.Skill), "",
        fmt::format("Run `zv skill install {}/{}`.", ref.Kit, ref.Skill));
  } else if (*st == skillenv::Status::Corrupt) {
    render::WriteDiagnostic(
        in.err, in.uf,
        fmt::format("The {}/{} runtime environment is corrupt.", ref.Kit, ref.Skill), "",
        fmt::format("Run `zv skill repair {}/{}`.", ref.Kit, ref.Skill));
  } else {
    // An unknown status is a note and not a failure: it goes through Say, so quiet mode hides it,
    // and the function ends in success.
    Say(in, fmt::format("[i] {}/{} env unknown (the skill_runtime feature may be off; see `zv "
                        "features list`)\n",
                        ref.Kit, ref.Skill));
  }
  // Missing and corrupt are the two states that fail, with exit code 1. Ok and unknown fall
  // through to the empty Error, which means success.
  if (*st == skillenv::Status::Missing || *st == skillenv::Status::Corrupt) {
    Error e = Error::New(fmt::format("env status: {}", name)).WithExitCode(1);
    // The object or diagnostic already told the user; no box after it.
    return in.uf.JSON ? e : e.WithSuppressBox();
  }
  return {};
}

// The additive step: the skill goes into the kit's native Claude Code
// install when there is one. Returns whether it was added.
Result<std::optional<kitengine::AddSkillResult>> InstallIntoKit(Invocation& in,
                                                             std::string_view reference) {
  // ResolveRef splits the reference again later, but it has to be checked here too, so that a
  // malformed one is refused before any kit install is looked at or changed.
  auto parts = SplitRef(reference);
  if (!parts.ok()) return parts.error();
  const auto& [kit, skill] = *parts;
  auto state = kitengine::NativeKitInstallActive(kit);
  if (!state.ok()) return Coded(Errorf("install: detect {} install: {}", kit, state.error()), 1);
  if (state->native_active) {
    std::string kits_dir = KitsDirFlag(in.cmd);
    // The engine gets the flag's value and, separately, whether it was empty. Its progress lines
    // go to standard error, so they cannot mix with the JSON result.
    auto added = kitengine::AddSkillToKitInstall(
        in.ctx, kit, skill, kits_dir, kits_dir.empty(),
        [&](const std::string& line) { (void)in.err.Write(line + "\n"); });
    if (!added.ok()) {
      const Error& e = added.error();
      // The specific causes are tested before the general exit code 1 at the end. A busy kit gives
      // 4 and an unowned destination gives 6, and both keep the engine's own message.
      if (errors::Is(e, installtxn::ErrKitLifecycleBusy())) return Coded(e, 4);
      if (errors::Is(e, framework::ErrSkillDestinationUnowned())) return Coded(e, 6);
      // This cause is recognised by its wording and not by a sentinel. If the engine's message
      // changes, this test must change with it, or an unknown skill exits with 1 instead of 5.
      if (e.Message().find("unknown skill") != std::string::npos)
        return Coded(Errorf("{}: {}", ErrSkillNotFound(), e.Message()), 5);
      return Coded(e, 1);
    }
    Say(in, fmt::format("[OK] {}/{} added to the {} Claude Code install ({} written, {} "
                        "unchanged)\n",
                        kit, skill, kit, added->Written.size(), added->Unchanged.size()));
    return std::optional<kitengine::AddSkillResult>(*added);
  }
  // Plugin delivery does not stop the command: the user is told that nothing is added to the
  // plugin, and Install goes on with the runtime env.
  if (state->plugin_enabled)
    render::WriteDiagnostic(
        in.err, in.uf, "The kit is delivered as a Claude Code plugin; only the runtime env is managed.",
        "additive skill install into a Claude Code plugin delivery is not supported yet",
        "Run `zv kit refresh " + kit + "` to change the plugin's skills.");
  // An empty optional means that no kit install was changed, which is different from an error.
  // Install relies on this when it judges a failed resolve.
  return std::optional<kitengine::AddSkillResult>();
}

// A legacy install script is never run; the user is told it is ignored.
void WarnIfLegacyInstallScript(Invocation& in, const ParsedRef& ref) {
  std::string dir = kitengine::LocalKitsDir(KitsDirFlag(in.cmd));
  // The places are tried in this order and the first hit ends the search, so at most one warning
  // appears however many scripts exist.
  for (const std::string& rel :
       {ref.Kit + "/skills/" + ref.Skill + "/install.sh",
        ref.Kit + "/skills/" + ref.Skill + "/scripts/install.sh",
        "core/skills/" + ref.Skill + "/scripts/install.sh"}) {
    std::string path = pathx::Join({dir, rel});
    auto st = fsutil::Stat(path);
    // A path that cannot be examined counts as absent, and a directory of that name is passed
    // over. Neither holds up the install.
    if (!st.ok() || st->IsDir()) continue;
    render::WriteDiagnostic(
        in.err, in.uf, "A legacy skill install script is no longer executed.",
        fmt::format("legacy install script at {}; the runtime block manages this environment", path),
        "Remove the legacy install script.");
    return;
  }
}

// Prints the JSON result of the additive step. It does nothing when no skill was added or when
// JSON was not asked for, so Install can call it on both of its success paths.
Error EmitAddedSkill(Invocation& in, const std::optional<kitengine::AddSkillResult>& added) {
  if (!added || !in.uf.JSON) return {};
  render::JSONEnvelope env = render::WrapJSON("skill_install", added->ToJSON());
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = true;
  opts.trailing_newline = true;
  if (Error e = in.out.Write(json::Encode(env.ToValue(), opts))) return e;
  render::MarkJSONResultWritten();
  return {};
}

// Two steps in a fixed order: add the skill to the kit's install, then create or refresh its
// runtime env. An error in the second step returns before EmitAddedSkill, so the JSON result
// appears only when the whole command succeeded.
Error Install(Invocation& in, std::string_view reference) {
  auto added = InstallIntoKit(in, reference);
  if (!added.ok()) return added.error();
  auto ref = ResolveRef(in.ctx, reference, KitsDirFlag(in.cmd));
  if (!ref.ok()) {
    // After a successful add, a skill without a runtime block, or one the local kits directory
    // lacks, has nothing left to install and counts as success. Without an add the same error is
    // returned, for example exit 4 for a skill with no runtime block. Other errors, such as a
    // manifest that does not parse, are returned either way.
    bool skip = added->has_value() && (errors::Is(ref.error(), ErrNoRuntimeBlock()) ||
                                       errors::Is(ref.error(), ErrSkillNotFound()));
    if (skip) return EmitAddedSkill(in, *added);
    return ref.error();
  }
  WarnIfLegacyInstallScript(in, *ref);
  if (Error e = skillenv::Install(in.ctx, ref->Env))
    return Coded(Errorf("install: {}", e), ServiceCode(e));
  Say(in, fmt::format("[OK] {}/{} env installed\n", ref->Kit, ref->Skill));
  return EmitAddedSkill(in, *added);
}

Error Remove(Invocation& in, const ParsedRef& ref) {
  if (Error e = skillenv::Remove(in.ctx, ref.Env)) return Coded(Errorf("remove: {}", e), 1);
  Say(in, fmt::format("[OK] {}/{} record removed\n", ref.Kit, ref.Skill));
  return {};
}

Error Repair(Invocation& in, const ParsedRef& ref) {
  if (Error e = skillenv::Repair(in.ctx, ref.Env)) {
    // Tested before the general case so that the user learns to wait and try again; the plain
    // "repair:" message would not say that.
    if (errors::Is(e, skillenv::ErrRepairInProgress()))
      return Coded(Errorf("another `zv skill repair` is running for {}/{}; try again when it "
                          "finishes: {}",
                          ref.Kit, ref.Skill, e),
                   1);
    return Coded(Errorf("repair: {}", e), 1);
  }
  Say(in, fmt::format("[OK] {}/{} repair complete\n", ref.Kit, ref.Skill));
  return {};
}

Error Upgrade(Invocation& in, const ParsedRef& ref) {
  if (Error e = skillenv::Upgrade(in.ctx, ref.Env))
    return Coded(Errorf("upgrade: {}", e), ServiceCode(e));
  Say(in, fmt::format("[OK] {}/{} upgrade complete\n", ref.Kit, ref.Skill));
  return {};
}

using RefAction = Error (*)(Invocation&, const ParsedRef&);

// The texts and exit codes from which NewSub builds one subcommand. read_only defaults to false,
// so a command gets the read-only contract only when its entry asks for it.
struct SubSpec {
  std::string name, use, summary, details, effects;
  std::vector<ExitCode> codes;
  bool read_only = false;
};

// Builds one subcommand around an action. The spec is a temporary at the call sites, so the stored
// lambdas must not capture it; they keep copies of the action and the argument check.
std::unique_ptr<Command> NewSub(const SubSpec& s,
                                std::function<Error(Invocation&, const std::string&)> run) {
  auto cmd = std::make_unique<Command>(s.use, s.summary);
  // A wrong argument count is a usage error like a bad reference.
  cmd->Args = [one = cmdtree::ExactArgs(1)](Command& c, const std::vector<std::string>& args) {
    // A true Error means failure. The code is added only then, and the empty Error of a correct
    // count is passed on unchanged.
    Error e = one(c, args);
    return e ? e.WithExitCode(2) : e;
  };
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  flags::RegisterUniversal(*cmd);
  cmd->Flags().String("kits-dir", "", "", "Kits directory (default: ./kits or $ZOLVANE_KITS_DIR)");
  cmd->Run = [run](Command& c, const std::vector<std::string>& args) -> Error {
    Invocation in = Invoke(c);
    // Reading args[0] relies on the check above having required exactly one argument.
    return run(in, args[0]);
  };
  help::HelpSpec spec;
  spec.Details = s.details;
  spec.Effects = s.effects;
  spec.Examples = {"zv skill " + s.name + " velcana/report"};
  spec.ExitCodes = s.codes;
  if (s.read_only) {
    help::AgentContract agent;
    agent.Mutates = false;
    agent.RiskTier = "read-only";
    agent.Idempotent = true;
    agent.Network = "never";
    agent.LongRunning = false;
    agent.InputFraming = "args";
    agent.OutputFraming = "json-legacy";
    spec.Agent = agent;
  }
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

// Adapts an action that needs a ParsedRef to the signature NewSub expects. The action is not
// called when the reference cannot be resolved, and the resolver's error keeps its exit code.
std::function<Error(Invocation&, const std::string&)> Resolving(RefAction action) {
  return [action](Invocation& in, const std::string& reference) -> Error {
    auto ref = ResolveRef(in.ctx, reference, KitsDirFlag(in.cmd));
    if (!ref.ok()) return ref.error();
    return action(in, *ref);
  };
}

}  // namespace

// The checks run from general to specific, so the message names the first rule that was broken.
// For example, "velcana/report" gives the pair velcana and report, while "velcana/report/extra"
// has three parts and is refused. The parts end up in file paths, so callers depend on these
// checks.
Result<std::pair<std::string, std::string>> SplitRef(std::string_view ref) {
  auto bad = [](Error e) { return e.WithExitCode(2); };
  std::string q = strutil::Quote(ref);
  if (ref.empty())
    return bad(Errorf("{}: empty reference (expected <kit>/<skill>)", ErrBadReference()));
  // This looks for the two dots anywhere, so a name such as "a..b" is refused as well as a real
  // parent segment.
  if (ref.find("..") != std::string_view::npos)
    return bad(Errorf("{}: {} contains traversal segments", ErrBadReference(), q));
  // Cleaning must leave the text unchanged. A doubled slash, as in "velcana//report", is shortened
  // by it, so the two differ and the reference is refused.
  if (pathx::Clean(ref) != ref)
    return bad(Errorf("{}: {} is not in canonical <kit>/<skill> form", ErrBadReference(), q));
  std::vector<std::string> parts = strutil::Split(ref, "/");
  if (parts.size() != 2)
    return bad(Errorf("{}: {} must have exactly one '/'", ErrBadReference(), q));
  if (Error e = kitsource::KitID(parts[0]).Validate())
    return bad(Errorf("{}: {}", ErrBadReference(), e.Message()));
  // Compiled once, on first use, and kept for the life of the process, so there is no destructor
  // to run at exit.
  static const re2::RE2* skill_re = new re2::RE2(kSkillPattern);
  // The whole name must match: "report-2" passes, while "Report" fails on its capital letter and
  // "-report" on its first character.
  if (!re2::RE2::FullMatch(parts[1], *skill_re))
    return bad(Errorf("{}: skill name {} must match {}", ErrBadReference(),
                      strutil::Quote(parts[1]), kSkillPattern));
  return std::make_pair(parts[0], parts[1]);
}

// Goes from text to a parsed manifest in steps, each with its own exit code: 2 for a bad
// reference, 5 when the kits directory or the manifest cannot be found or read, 1 when it does not
// parse and 4 when it declares no runtime.
Result<ParsedRef> ResolveRef(const ctx::Context& ctx, std::string_view reference,
                             const std::string& kits_dir_flag) {
  ZV_ASSIGN_OR_RETURN(auto parts, SplitRef(reference));
  const auto& [kit, skill] = parts;
  auto source = kitsource::NewLocalFS(kitengine::LocalKitsDir(kits_dir_flag));
  if (!source.ok())
    return Coded(Errorf("{}: kits dir: {}", ErrSkillNotFound(), source.error().Message()), 5);
  std::string rel = "skills/" + skill + "/skill.yaml";
  auto exists = (*source)->Exists(ctx, kit, rel);
  if (!exists.ok())
    return Coded(Errorf("{}: {}/{}: {}", ErrSkillNotFound(), kit, skill, exists.error().Message()),
                 5);
  if (!*exists)
    return Coded(Errorf("{}: {}/{} has no skill.yaml at {}", ErrSkillNotFound(), kit, skill, rel),
                 5);
  auto text = (*source)->Read(ctx, kit, rel);
  if (!text.ok())
    return Coded(Errorf("{}: read manifest: {}", ErrSkillNotFound(), text.error().Message()), 5);
  // The text was read through the source above; this full path is handed to the parser and named
  // in its error.
  std::string path = pathx::Join({kitengine::LocalKitsDir(kits_dir_flag), kit, rel});
  auto loaded = skillloader::parse(*text, path, nullptr, true);
  if (!loaded.ok()) return Coded(Errorf("zv skill: parse {}: {}", path, loaded.error()), 1);
  // A runtime this program does not know still counts as a runtime block. Such a skill is passed
  // on to the env service instead of being reported as having none.
  const auto& rt = loaded->Runtime;
  if (!rt.Python && !rt.Node && rt.UnknownRuntimes.empty())
    return Coded(Errorf("{}: {}/{}", ErrNoRuntimeBlock(), kit, skill), 4);
  ParsedRef out;
  out.Kit = kit;
  out.Skill = skill;
  out.Env = skillenv::Skill{kit, *loaded};
  return out;
}

std::unique_ptr<Command> NewSkillCmd() {
  auto cmd = std::make_unique<Command>("skill", "Manage per-skill runtime envs");
  flags::RegisterUniversal(*cmd);
  const std::vector<ExitCode> base = {{0, "success"}, {2, "invalid flags or arguments"}};
  // Adds a command's own rows to the shared ones and sorts by code. For verify, 0 and 2 joined
  // with 1, 4 and 5 come out as 0, 1, 2, 4, 5.
  auto with = [&](std::vector<ExitCode> more) {
    std::vector<ExitCode> out = base;
    out.insert(out.end(), more.begin(), more.end());
    std::sort(out.begin(), out.end(), [](const ExitCode& a, const ExitCode& b) { return a.Code < b.Code; });
    return out;
  };
  cmd->AddCommand(NewSub(
      {"verify", "verify <kit>/<skill>",
       "Report the per-skill runtime env health (ok | missing | corrupt)",
       "Read the per-skill manifest at ~/.zolvane/skills/<kit>/<skill>/.manifest.json and the "
       "live runtime block; report ok / missing / corrupt / unknown. With --json, standard output "
       "carries one unwrapped object {\"kit\",\"skill\",\"status\"} with no schema_version "
       "envelope; exit 1 reports a missing or corrupt env after the object is written.",
       "Read-only.",
       with({{1, "env is missing or corrupt, or verification failed"},
             {4, "skill has no runtime block"},
             {5, "kit or skill not found"}}),
       true},
      Resolving(Verify)));
  // Resolving is not used here because it would stop at a skill without a runtime block, with exit
  // 4, before the skill could be added to the kit.
  cmd->AddCommand(NewSub(
      {"install", "install <kit>/<skill>", "Add a skill to an installed kit and refresh its runtime env",
       "When the kit has a native Claude Code install, the skill is added into it: only "
       "~/.claude/skills/<skill>/ is written, the skill is recorded in the kit's native ownership "
       "indexes and the saved skill selection is extended so `zv kit refresh` keeps it. Then, when "
       "the skill declares a runtime block, the per-skill env at ~/.zolvane/skills/<kit>/<skill>/ "
       "is created or refreshed, with the package cache shared at "
       "~/.zolvane/cache/<runtime-hash>/. Plugin delivery, Codex and remote sources are not "
       "supported for the additive install. Idempotent.",
       "Writes ~/.claude/skills/<skill>/ and the kit's lifecycle indexes when the kit is "
       "installed natively; writes ~/.zolvane/skills/<kit>/<skill>/.manifest.json and "
       "~/.zolvane/cache/<runtime-hash>/ (a virtual environment or node_modules).",
       with({{4, "missing tool (uv / pnpm), skill has no runtime block, or another install holds "
                 "the kit lock"},
             {5, "kit or skill not found"},
             {6, "a skill file holds edits Zolvane did not write; nothing was changed"}})},
      [](Invocation& in, const std::string& ref) { return Install(in, ref); }));
  cmd->AddCommand(NewSub(
      {"remove", "remove <kit>/<skill>", "Remove the per-skill runtime record (cache untouched)",
       "Delete ~/.zolvane/skills/<kit>/<skill>/ -- the per-skill manifest record. Idempotent: a "
       "missing record is treated as success.",
       "Removes the record directory; the shared package cache under ~/.zolvane/cache/<hash>/ is "
       "preserved.",
       with({{5, "kit or skill not found"}})},
      Resolving(Remove)));
  cmd->AddCommand(NewSub(
      {"repair", "repair <kit>/<skill>", "Rebuild a corrupted per-skill runtime env",
       "When `zv skill verify` reports corrupt, the per-skill record is torn down and re-installed "
       "from the live runtime block. Other states (ok, missing, unknown) change nothing, so the "
       "command is safe to drive from a reconciliation loop.",
       "Removes the record directory, then re-runs install, holding an exclusive lock at "
       "~/.zolvane/skills/<kit>/<skill>.lock; concurrent repairs of the same skill conflict.",
       with({{4, "skill has no runtime block"}, {5, "kit or skill not found"}})},
      Resolving(Repair)));
  cmd->AddCommand(NewSub(
      {"upgrade", "upgrade <kit>/<skill>", "Re-resolve the per-skill env after editing skill.yaml",
       "After the runtime block in skill.yaml was edited, the live block is re-hashed and "
       "reinstalled into a fresh cache directory if the hash drifted. Changes nothing when the "
       "hash matches the manifest on disk.",
       "May write a new ~/.zolvane/cache/<new-hash>/ and refresh the record's .manifest.json; the "
       "old cache directory is preserved.",
       with({{4, "missing tool (uv / pnpm) or skill has no runtime block"},
             {5, "kit or skill not found"}})},
      Resolving(Upgrade)));
  help::HelpSpec spec;
  spec.Details =
      "For catalog browsing (list, install, remove) see `zv skills`. These commands manage the "
      "per-skill Python/Node runtime environments that `zv run` activates before executing a "
      "skill. Each subcommand works on a single <kit>/<skill> reference.";
  spec.Examples = {"zv skill verify velcana/report", "zv skill install velcana/report",
                   "zv skill repair velcana/report", "zv skill upgrade velcana/report"};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace zv::skillopscmd
