/*
 * Checks the kit.yaml files under a kits directory and turns the findings into a report and an
 * exit code. CollectValidation finds the manifests, passes each one to ValidateKit, then runs the
 * lints that take the whole directory, gathering everything in one violation list. Exceptions
 * become violations plus a had_panic flag, so a crash in a check still yields a report. The
 * command copies that result into ValidateVM, which writes it as text or JSON, and then returns an
 * error carrying the exit code if validation failed.
 */
#include "commands/kitcmd/validate.h"

#include <fmt/format.h>

#include <exception>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "core/kitloader/kitloader.h"
#include "install/installtxn/ssot.h"
#include "kits/kitengine/kitengine.h"
#include "platform/fsutil/errors.h"

namespace zv::kitcmd {

namespace {

using cmdtree::Command;

// Rethrowing is the way to get at the exception's type and message. The pointer must not be null,
// which holds because the callers pass std::current_exception() from inside a catch block.
std::string PanicText(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown internal failure";
  }
}

// The two vectors must be different objects, since inserting a vector's own range into itself is
// undefined.
void Append(std::vector<kitengine::Violation>& to, const std::vector<kitengine::Violation>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

// Loads one kit and runs the checks that need its manifest. Findings made here are labelled with
// rel_yaml, the manifest's path relative to the kits directory. Exceptions are caught here and not
// in the caller's loop, which lets that loop go on to the next kit.
KitValidation ValidateKit(const ctx::Context& ctx, const kitsource::Source& source,
                          const std::string& kit, const std::string& rel_yaml) {
  KitValidation out;
  try {
    // Warnings the loader writes go to a discarding writer, so only its returned error becomes a
    // finding.
    auto loaded = kitloader::Load(ctx, source, kit,
                                  {kitloader::WithUserOverridesDir(""),
                                   kitloader::WithWarnWriter(io::Discard())});
    // The checks below dereference loaded, so a kit that fails to load gets this one "schema"
    // finding and nothing more.
    if (!loaded.ok()) {
      out.violations.push_back({rel_yaml, "schema", loaded.error().Message()});
      return out;
    }
    // From here on a finding does not stop the later checks, so one run can report hook and skill
    // problems together.
    if (auto v = kitengine::ValidateHooksManifest(ctx, source, kit, rel_yaml, *loaded)) {
      out.violations.push_back(std::move(*v));
    }
    Append(out.violations,
           kitengine::ValidateWiredHookExports(ctx, source, kit, rel_yaml, *loaded));
    if (Error e = kitengine::RefuseSharedSkillFolders(*loaded))
      out.violations.push_back({rel_yaml, "skills", e.Message()});
  } catch (...) {
    // One kit's internal failure stands in for all of its findings; the
    // other kits and the lints still run.
    out.violations = {{rel_yaml, "validator internal error", PanicText(std::current_exception())}};
    // The flag travels beside the violation because WriteReport picks a different closing line for
    // an internal error than for ordinary findings.
    out.had_panic = true;
  }
  return out;
}

// Directory and walk failures return early with exit code 1 and a violation naming kits_dir,
// leaving kit_count unset. Otherwise the exit code is worked out once, at the end, from the
// violations and the panic flag.
ValidationResult CollectValidation(const ctx::Context& ctx, const std::string& kits_dir) {
  ValidationResult r;
  r.kits_dir = kits_dir;
  try {
    auto source = kitsource::NewLocalFS(kits_dir);
    if (!source.ok()) {
      if (fsutil::IsNotExist(source.error())) return r;  // nothing to validate
      r.violations.push_back({kits_dir, "directory", source.error().Message()});
      r.exit_code = 1;
      return r;
    }
    struct Entry {
      std::string rel;
      std::string id;
    };
    // Entries are collected first and validated after the walk, so a failed walk reports only its
    // own error and no partial kit results.
    std::vector<Entry> entries;
    Error walk = kitengine::WalkKitsTree(
        kits_dir, [&](const std::string&, const std::string& rel, const fsutil::FileInfo&) {
          if (pathx::Base(rel) != "kit.yaml") return;
          std::string dir = pathx::Dir(rel);
          // The id is the name of the folder holding the manifest: "group/demo/kit.yaml" gives
          // "demo". A kit.yaml directly in the root has the directory ".", so the root's own name
          // is used, "kits" for "./kits".
          std::string id = dir == "." ? pathx::Base(pathx::Clean(kits_dir)) : pathx::Base(dir);
          entries.push_back({rel, id});
        });
    if (walk) {
      r.violations.push_back({kits_dir, "walk", walk.Message()});
      r.exit_code = 1;
      return r;
    }
    // With no manifests found, the lints below are skipped as well.
    if (entries.empty()) return r;
    r.kit_count = static_cast<int>(entries.size());
    for (const Entry& e : entries) {
      KitValidation kv = ValidateKit(ctx, **source, e.id, e.rel);
      Append(r.violations, kv.violations);
      r.had_panic = r.had_panic || kv.had_panic;
    }
    // These checks take the directory, not a loaded kit, so they run once per call and their
    // findings follow the per-kit ones in the report.
    for (const installtxn::Violation& v : installtxn::CheckSingleSourceOfTruth(ctx, kits_dir))
      r.violations.push_back(v);
    Append(r.violations, kitengine::CheckSkillCapabilityLint(kits_dir));
    Append(r.violations, kitengine::CheckKitPythonInterpreter(kits_dir));
    Append(r.violations, kitengine::CheckKitFrontmatterPortability(kits_dir));
    Append(r.violations, kitengine::CheckSkillReferences(kits_dir));
  } catch (...) {
    // Unlike in ValidateKit, findings gathered so far are kept and this one is added. A throw in
    // one lint means the lints after it do not run.
    r.violations.push_back({kits_dir, "validator internal error",
                            PanicText(std::current_exception())});
    r.had_panic = true;
  }
  // A single violation of any category is enough for exit code 1; there is no lesser severity.
  r.exit_code = r.had_panic || !r.violations.empty() ? 1 : 0;
  return r;
}

// The text is built in full and handed over in one write.
Error ValidateVM::WriteReport(io::Writer& out) const {
  std::string text;
  if (KitCount == 0 && Violations.empty() && !HadPanic) {
    text = fmt::format("[i] No kit.yaml files found in {} - nothing to validate.\n",
                       strutil::Quote(KitsDir));
    return out.Write(text);
  }
  // A folder that could not be opened or walked counts no kits but is a
  // failure: its violation is shown, never "nothing to validate".
  if (KitCount > 0) {
    text = fmt::format("[i] Validating {} kit(s) in {}...\n", KitCount, strutil::Quote(KitsDir));
  }
  for (const kitengine::Violation& v : Violations) text += kitengine::ViolationString(v) + "\n";
  // The internal error takes precedence over the count: with three violations, one of them from a
  // panic, all three are listed but the "violation(s) found" line is not printed.
  if (HadPanic) {
    text += "\n[X] Internal validator error encountered.\n";
  } else if (!Violations.empty()) {
    text += fmt::format("\n[X] {} violation(s) found. Fix the above before merging.\n",
                        Violations.size());
  } else {
    // Reached only with at least one kit, because zero kits without violations or a panic returned
    // above.
    text += "[OK] All kits valid.\n";
  }
  return out.Write(text);
}

// "violations" is set even when the list is empty. HadPanic has no key of its own; an internal
// error shows through its violation's category.
Result<json::Value> ValidateVM::ToJSON() const {
  json::Array list;
  for (const kitengine::Violation& v : Violations) {
    json::Object o;
    o.Set("kit_path", v.KitPath);
    o.Set("category", v.Category);
    o.Set("message", v.Message);
    list.push_back(json::Value(std::move(o)));
  }
  json::Object data;
  data.Set("kits_dir", KitsDir);
  data.Set("kit_count", static_cast<int64_t>(KitCount));
  data.Set("violations", json::Value(std::move(list)));
  data.Set("valid", Valid());
  return render::WrapJSON("kit.validate", json::Value(std::move(data))).ToValue();
}

// The theme is ignored, so both text forms are identical.
Error ValidateVM::ToPlain(io::Writer& out) const { return WriteReport(out); }
Error ValidateVM::ToPretty(io::Writer& out, const term::Theme&) const { return WriteReport(out); }

std::unique_ptr<Command> NewValidateCmd(help::HelpSpec spec) {
  auto cmd = std::make_unique<Command>("validate [kits-dir]",
                                       "Validate kit.yaml files in a kits directory");
  cmd->Args = cmdtree::MaximumNArgs(1);
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  cmd->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    // The default is relative to the working directory of the process.
    std::string dir = args.empty() ? "./kits" : args[0];
    flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    ValidationResult res = CollectValidation(c.Context(), dir);
    ValidateVM vm;
    // The list is moved out of res, so only its scalar fields may be read after this.
    vm.Violations = std::move(res.violations);
    vm.KitsDir = dir;
    vm.KitCount = res.kit_count;
    vm.HadPanic = res.had_panic;
    // The report goes to standard error in every mode but JSON, even under
    // --quiet: it is the gate's whole answer.
    Error werr = uf.JSON ? r->Render(vm) : vm.WriteReport(c.ErrOrStderr());
    // A failed write is returned ahead of the validation outcome, so its error replaces the exit
    // code computed for the kits.
    if (werr) return werr;
    if (res.exit_code != 0) {
      // The report (or the success envelope with "valid": false) is the
      // whole answer: no error box and no error envelope after it.
      return Error::New(fmt::format("exit {}", res.exit_code))
          .WithExitCode(res.exit_code)
          .WithSuppressBox();
    }
    return {};
  };
  cmd->SetPrepare([spec = std::move(spec)](Command& self) {
    help::ConfigureHelp(&self, spec);
    flags::RegisterUniversal(self);
  });
  return cmd;
}

}  // namespace zv::kitcmd
