// The update wizard's flow: the program step, the beta channel offer, the
// global and project kit steps behind the program gate, and how the run
// ends (quit, interrupt, failed rows), plus the unsigned-beta notice.
#include "commands/updatecmd/wizard.h"
#include "commands/updatecmd/view.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/tree.h"
#include "cli/flags/flags.h"
#include "cli/render/diagnostic.h"
#include "commands/updatecmd/autoupdate.h"
#include "commands/updatecmd/targets.h"
#include "kits/kitupdate/kitupdate.h"
#include "platform/env/env.h"
#include "platform/versioncmp/versioncmp.h"

namespace zv::updatecmd {

namespace {

// Drives an interactive update as one pass over a WizardRun: RunWizard asks, acts through
// WizardStepsSlot and folds the kit steps' outcomes into the run's flags and rows. Gate stands
// before both kit steps and lets them go on once cliReady holds, probing or running the lifecycle
// check if it does not. Failed rows do not stop the flow; they are kept and become a report and an
// error at the end, while a hard error returns at once. The remaining functions decide whether the
// wizard runs, word the follow-up command and print the Windows notice.
constexpr const char* kNoticeShown = "ZV_UNSIGNED_WINDOWS_BETA_NOTICE_SHOWN";

#if defined(_WIN32)
constexpr const char* kGOOS = "windows";
#else
constexpr const char* kGOOS = "posix";
#endif

// Built from the run's current options at each lifecycle check, so a beta choice made after the
// program step was declined still reaches a later check from Gate. A requested channel wins: with
// channel "stable" and requestedChannel "beta" the check gets "beta".
GlobalUpdateParams GateParams(const ProjectUpdateOptions& o) {
  GlobalUpdateParams p;
  p.channel = o.requestedChannel.empty() ? o.channel : o.requestedChannel;
  p.beta = o.beta;
  p.channelSet = o.channelSet;
  p.cliVersion = o.cliVersion;
  return p;
}

// What the wizard keeps while it runs.
struct WizardRun {
  cmdtree::Command& c;
  render::Renderer& r;
  const flags::UniversalFlags& uf;
  // A copy, so accepting the beta offer changes the later steps of this run and leaves the
  // caller's options as they were.
  ProjectUpdateOptions o;  // NOLINT(readability-identifier-naming)
  bool cliReady = false;
  // Set when the program step was answered with no or skip. Gate uses it to probe and ask again,
  // and Ensure clears it.
  bool cliDeclined = false;
  bool acceptAll = false;
  bool applied = false;
  bool failed = false;
  // Holds rows from steps that reported a failure, plus the row built for a project error.
  std::vector<kitupdate::GlobalKitUpdateResult> rows;  // NOLINT(readability-identifier-naming)
  UpdateDynamicRedaction redaction;  // NOLINT(readability-identifier-naming)

  // Formerly `err`.
  io::Writer& ErrWriter() { return c.ErrOrStderr(); }
  void Info(const std::string& text) { (void)ErrWriter().Write("[i] " + text + "\n"); }
  bool Cancelled() { return c.Context().Done(); }

  // Does nothing when no report hook is set, so callers need not check. The caller still has to
  // return its own error.
  void Report(const std::vector<kitupdate::GlobalKitUpdateResult>& report_rows, const Error& e,
              const UpdateDynamicRedaction& red) {
    if (!HooksSlot().writeFailureReport) return;
    HooksSlot().writeFailureReport(
        {uf, o.cliVersion, o.channel, report_rows, e, red.dyn, red.note});
  }

  // Cancellation ends the run with an error even if the accepted work succeeded. A report is
  // written once a kit step has applied or failed something; before that there are no kit results
  // to describe.
  Error Interrupted() {
    if (applied || failed) {
      Error e = Error::New("update: interrupted after partial apply");
      Report(rows, e, redaction);
      return kitupdate::CommandError(1, e);
    }
    return kitupdate::CommandError(1, Error::New("update: interrupted"));
  }

  // Quitting after a failure must not look like success, so failed is tested before applied. With
  // neither set the run ends silently and without error.
  Error Quit(const std::string& follow_up) {
    if (failed) {
      Error e = Error::New("update: quit after partial apply");
      Report(rows, e, redaction);
      return kitupdate::CommandError(1, e);
    }
    if (applied) {
      Info("stopped at your request: the steps you accepted were applied and none failed; the "
           "remaining steps were not run.");
      Info(fmt::format("Next: run `{}` to finish the remaining steps.", follow_up));
    }
    return {};
  }

  Result<promptChoice> Ask(const std::string& question) {
    auto a = WizardStepsSlot().prompt(c, question);
    if (!a.ok())
      return kitupdate::CommandError(1, Errorf("update: read confirmation: {}", a.error()));
    return *a;
  }

  // The lifecycle check; a failure ends the wizard.
  Error Ensure(const UpdateDynamicRedaction& red) {
    if (Error e = WizardStepsSlot().ensureCLI(c.Context(), o)) {
      Report({}, e, red);
      return kitupdate::CommandError(1, e);
    }
    cliReady = true;
    cliDeclined = false;
    return {};
  }

  // Whether a kit step may run against the program as it is now.
  Result<bool> Gate(const UpdateDynamicRedaction& red) {
    if (cliReady) return true;
    // The program may have been updated elsewhere since it was declined, so probe afresh before
    // asking again.
    if (cliDeclined && !uf.Yes) {
      auto probe = WizardStepsSlot().probe(c.Context(), o);
      if (!probe.ok()) {
        Report({}, probe.error(), red);
        return kitupdate::CommandError(1, probe.error());
      }
      if (probe->State == "current") {
        cliReady = true;
        cliDeclined = false;
        Info("CLI already current; continuing kit refresh");
        return true;
      }
      render::WriteDiagnostic(ErrWriter(), uf,
                              "Kit refresh requires a current zv CLI and may run a signed "
                              "self-update.",
                              "", "Answer the prompt to continue.");
      auto a = WizardStepsSlot().prompt(c, "Update the zv CLI now so kit refresh can continue? "
                                       "[y/N/a/s/q]: ");
      if (!a.ok())
        return kitupdate::CommandError(1, Errorf("update: read confirmation: {}", a.error()));
      // Yes and all go on to Ensure. Other answers return false, which makes the caller skip its
      // step; cliDeclined stays set, so the gate before the project step probes and asks again.
      if (*a != promptChoice::yes && *a != promptChoice::all) return false;
    }
    if (Error e = Ensure(red)) return e;
    return true;
  }
};

Error RunWizard(WizardRun& w) {
  const ProjectUpdateOptions& o = w.o;
  WizardRuntimeOptions ro{o.runtimeSpec, o.remote, o.remoteSet, o.local, o.localSet};
  // Checked before any output or question, so a bad target ends the run with code 2 and nothing
  // changed.
  if (Error e = ValidateWizardRuntimeSpec(ro)) return kitupdate::CommandError(2, e);
  w.Info("Update wizard: CLI \u2192 global kits \u2192 project kits");
  w.Info("Each step: y=yes, Enter/N=no, a=all remaining, s=skip, q=quit.");

  // The program step.
  bool update_cli = false;
  // With --yes there is no probe here: Ensure below runs the lifecycle check in any case, and
  // acceptAll turns off the later step questions.
  if (w.uf.Yes) {
    update_cli = true;
    w.acceptAll = true;
  } else {
    auto probe = WizardStepsSlot().probe(w.c.Context(), o);
    if (!probe.ok()) {
      w.Report({}, probe.error(), {});
      return kitupdate::CommandError(1, probe.error());
    }
    if (probe->State == "current") {
      w.Info("CLI already current");
      w.cliReady = true;
    } else {
      ZV_ASSIGN_OR_RETURN(promptChoice a,
                          w.Ask("Update the zv CLI now (signed binary self-update)? "
                                "[y/N/a/s/q]: "));
      switch (a) {
        case promptChoice::yes: update_cli = true; break;
        case promptChoice::all:
          update_cli = true;
          w.acceptAll = true;
          break;
        case promptChoice::quit: return {};
        default: w.cliDeclined = true;
      }
    }
  }
  if (!w.cliReady) {
    if (update_cli) {
      ZV_TRY_STATUS(w.Ensure({}));
      w.Info("CLI lifecycle check complete");
    } else {
      w.Info("skipped CLI update");
    }
  }
  if (w.Cancelled()) return w.Interrupted();

  // The beta channel offer.
  if (!w.acceptAll && ShouldOfferBetaKitChannel(o)) {
    ZV_ASSIGN_OR_RETURN(
        promptChoice a,
        w.Ask(fmt::format("This CLI is {} (beta). Use kit registry channel beta for kit "
                          "refresh? [y/N/a/s/q]: ",
                          strutil::TrimSpace(o.cliVersion))));
    if (a == promptChoice::quit) return {};
    if (a == promptChoice::yes || a == promptChoice::all) {
      // The three fields change together: requestedChannel is preferred where parameters are
      // built, and beta marks the choice as explicit for the project step. channelSet stays false,
      // so a later quit suggests `zv update . --beta`, not --channel.
      w.o.channel = "beta";
      w.o.requestedChannel = "beta";
      w.o.beta = true;
      if (a == promptChoice::all) w.acceptAll = true;
      w.Info("using kit registry channel beta");
    } else {
      w.Info("keeping kit registry channel stable; pass --beta to refresh beta kits");
    }
  }
  if (w.Cancelled()) return w.Interrupted();

  // The global step.
  bool run_global = w.acceptAll;
  if (!run_global) {
    ZV_ASSIGN_OR_RETURN(promptChoice a, w.Ask("Refresh global/user kit installs? [y/N/a/s/q]: "));
    if (a == promptChoice::quit) return {};
    run_global = a == promptChoice::yes || a == promptChoice::all;
    if (a == promptChoice::all) w.acceptAll = true;
  }
  if (!run_global) {
    w.Info("skipped global kit refresh");
  } else {
    ZV_ASSIGN_OR_RETURN(bool proceed, w.Gate({}));
    if (!proceed) {
      w.Info("skipped global kit refresh (CLI update declined)");
    } else {
      WizardStepOutcome g = WizardStepsSlot().global(w.c, w.r, w.uf, w.o);
      // An error ends the wizard before the project step. Failed rows, by contrast, are noted
      // below and the wizard carries on.
      if (g.err) {
        w.Report(g.rows, g.err, g.redaction);
        return kitupdate::CommandError(1, g.err);
      }
      if (!g.note.empty()) w.Info(g.note);
      w.applied = g.applied;
      if (g.failed) {
        w.failed = true;
        w.rows = g.rows;
      }
      if (g.redaction.IsSet()) w.redaction = g.redaction;
    }
  }
  if (w.Cancelled()) return w.Interrupted();

  // The project step.
  std::vector<std::string> labels = WizardStepsSlot().projectLabels(w.c.Context(), w.o);
  if (!labels.empty())
    w.Info("project step also refreshes runtime installs: " + strutil::Join(labels, ", "));
  bool run_project = w.acceptAll;
  if (!run_project) {
    ZV_ASSIGN_OR_RETURN(promptChoice a,
                        w.Ask("Refresh project kits in the current directory? [y/N/a/s/q]: "));
    if (a == promptChoice::quit) return w.Quit(ProjectQuitFollowUp(w.o));
    run_project = a == promptChoice::yes || a == promptChoice::all;
  }
  if (!run_project) {
    w.Info("skipped project kit refresh");
  } else {
    ZV_ASSIGN_OR_RETURN(bool proceed, w.Gate(w.redaction));
    if (!proceed) {
      w.Info("skipped project kit refresh (CLI update declined)");
    } else {
      WizardStepOutcome p = WizardStepsSlot().project(w.c, w.r, w.uf, w.o);
      if (!p.note.empty()) w.Info(p.note);
      if (p.failed) {
        w.rows.insert(w.rows.end(), p.rows.begin(), p.rows.end());
        w.failed = true;
      }
      // An unset redaction must not replace the one the global step loaded, because the reports
      // below also cover the global rows.
      if (p.redaction.IsSet()) w.redaction = p.redaction;
      if (p.err) {
        // The error may have no row of its own, so one is built to stand for it in the report. Its
        // general advice is replaced when the message, lowercased for the test, is recognised as a
        // snapshot creation failure.
        kitupdate::GlobalKitUpdateResult row;
        row.Kit = "project";
        row.Status = "failed";
        row.Why = "project kit refresh failed";
        row.Next = "re-run `zv update . --yes` (or pass a project-dir) after fixing the error";
        row.Error = p.err.Message();
        kitupdate::FsErrorClass fc = kitupdate::ClassifyFSError(p.err);
        row.ErrorClass = fc.Class;
        row.ErrorOp = fc.Op;
        row.ErrorCode = fc.Code;
        if (kitupdate::IsSnapshotCreationFailure(strutil::ToLower(row.Error))) {
          kitupdate::ErrorGuidance g =
              kitupdate::GuidanceForKitErrorClass("project", row.Error, "", false, "", fc);
          row.Why = g.Why;
          row.Next = g.Next;
        }
        w.rows.push_back(std::move(row));
        w.Report(w.rows, Error(), w.redaction);
        return p.err;
      }
      // Joined with the earlier value, since a project step that applied nothing must not hide an
      // applied global step.
      w.applied = p.applied || w.applied;
    }
  }
  if (w.Cancelled()) return w.Interrupted();

  // Failures from either step surface here, after both had their turn, and give exit code 1 even
  // if other rows were updated.
  if (w.failed) {
    w.Report(w.rows, Error(), w.redaction);
    return kitupdate::CommandError(1, kitupdate::GlobalBatchFailureMessage(w.rows));
  }
  if (!w.applied && !w.uf.Yes) w.Info("nothing applied");
  return {};
}

Result<promptChoice> DefaultPrompt(cmdtree::Command& c, const std::string& question) {
  (void)c.ErrOrStderr().Write(question);
  ZV_ASSIGN_OR_RETURN(std::string line, HooksSlot().readAnswer());
  return ParsePromptChoice(line);
}

WizardSteps DefaultWizardSteps() {
  WizardSteps s;
  s.probe = ProbeUnifiedLifecycleCLI;
  s.ensureCLI = [](const ctx::Context& ctx, const ProjectUpdateOptions& o) {
    return EnsureGlobalLifecycleCLI(ctx, "", "latest-first", GateParams(o));
  };
  s.global = ApplyUnifiedGlobal;
  s.project = ApplyUnifiedProject;
  s.projectLabels = UnifiedProjectRuntimeLabels;
  s.prompt = DefaultPrompt;
  return s;
}

}  // namespace

WizardSteps& WizardStepsSlot() {
  // Built on first use and handed out by reference, so a replaced step stays in force for the rest
  // of the process. The wizard calls the members without testing them, and calling an empty
  // std::function throws.
  static WizardSteps s = DefaultWizardSteps();
  return s;
}

Result<promptChoice> PromptWizardStep(cmdtree::Command& c, const std::string& question) {
  return WizardStepsSlot().prompt(c, question);
}

bool RunsUnifiedWizard(cmdtree::Command& c, const std::vector<std::string>& args) {
  cmdtree::FlagSet& f = c.Flags();
  // Being given at all is enough for these flags, whatever their value, while the flags tested
  // with `on` must be true: `--global=false` does not rule the wizard out.
  for (const char* n : {"schedule", "project", "no-project", "status", "ack"})
    if (f.Lookup(n) != nullptr && f.Changed(n)) return false;
  auto on = [&](const char* n) { return f.Lookup(n) != nullptr && f.GetBool(n).value_or(false); };
  if (on("ssot") || on("global") || on("dry-run")) return false;
  if (!args.empty()) return false;
  const flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  if (uf.JSON || uf.Quiet || uf.NoInteractive) return false;
  return HooksSlot().stdoutIsTTY();
}

Error RunUnifiedWizard(cmdtree::Command& c, render::Renderer& r, const flags::UniversalFlags& uf,
                       const ProjectUpdateOptions& o) {
  WizardRun w{c, r, uf, o};
  return RunWizard(w);
}

// Either flag rules the offer out, and so does a channel other than stable. A blank channel counts
// as stable, so channel "" with a beta program version returns true.
bool ShouldOfferBetaKitChannel(const ProjectUpdateOptions& o) {
  if (o.beta || o.channelSet) return false;
  const std::string ch(strutil::TrimSpace(o.channel));
  if (!ch.empty() && ch != "stable") return false;
  return versioncmp::IsBeta(strutil::TrimSpace(o.cliVersion));
}

Result<binaryupdate::LifecycleProbe> ProbeUnifiedLifecycleCLI(const ctx::Context& ctx,
                                                              const ProjectUpdateOptions& o) {
  binaryupdate::LifecycleOptions lo;
  lo.CurrentVersion = o.cliVersion;
  lo.Args = HooksSlot().processArgs();
  auto probe = HooksSlot().probeLifecycleCLI(ctx, lo);
  if (probe.ok()) return probe;
  const Error& e = probe.error();
  kitupdate::FsErrorClass fc = kitupdate::ClassifyFSError(e);
  kitupdate::ErrorGuidance g =
      kitupdate::GuidanceForKitErrorClass("", e.Message(), "", false, "", fc);
  // Both the hard-gate error and its cause are wrapped, so neither is lost to callers, while the
  // message already carries the reason, the next step and the docs line.
  return Error::Wrapping(fmt::format("{}: {}\nWhy: {}\nNext: {}\n{}",
                                     ErrGlobalLifecycleHardGate().Message(), e.Message(), g.Why,
                                     g.Next, DocsLine()),
                         {ErrGlobalLifecycleHardGate(), e});
}

// The "." is an argument, so RunsUnifiedWizard returns false for the suggested command and the
// wizard does not start over. With channelSet, channel "beta" and kits "a,b" the result is `zv
// update . --channel beta --kits a,b`.
std::string ProjectQuitFollowUp(const ProjectUpdateOptions& o) {
  std::vector<std::string> parts{"zv update ."};
  const std::string channel(strutil::TrimSpace(o.channel));
  if (o.channelSet && !channel.empty())
    parts.push_back("--channel " + channel);
  else if (o.beta)
    parts.push_back("--beta");
  const std::string kits(strutil::TrimSpace(o.kits));
  if (!kits.empty()) parts.push_back("--kits " + kits);
  return strutil::Join(parts, " ");
}

std::string UnsignedWindowsBetaNotice(const std::string& goos, const std::string& version,
                                      const std::string& channel) {
  if (goos != "windows") return "";
  // Either sign is enough: a stable program on the beta channel gets the notice, and so does a
  // beta program on the stable channel.
  if (!versioncmp::IsBeta(strutil::TrimSpace(version)) && strutil::TrimSpace(channel) != "beta")
    return "";
  return "beta Windows builds of zv are not Authenticode-signed, so EDR/antivirus may flag or "
         "quarantine them; check with `Get-AuthenticodeSignature (Get-Command zv).Source` and use "
         "the stable channel (`zv update --channel stable`) on managed machines";
}

void MaybeWarnUnsignedWindowsBeta(io::Writer& w, bool json, bool quiet, const std::string& version,
                                  const std::string& channel) {
  // Any non-empty mark silences the notice. The mark is set after a notice was due, so a run with
  // nothing to say leaves later processes free to warn.
  if (json || quiet || !env::Get(kNoticeShown).empty()) return;
  const std::string notice = UnsignedWindowsBetaNotice(kGOOS, version, channel);
  if (notice.empty()) return;
  (void)w.Write("[!] " + notice + "\n");
  // Processes started from here on (the program re-executed after a
  // self-update) inherit the mark and stay quiet.
#if defined(_WIN32)
  (void)::_putenv_s(kNoticeShown, "1");
#else
  (void)::setenv(kNoticeShown, "1", 1);
#endif
}

}  // namespace zv::updatecmd
