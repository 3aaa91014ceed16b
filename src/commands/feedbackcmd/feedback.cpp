/*
 * Turns flags or a terminal form into one feedback draft, renders it, and either writes the result
 * out or submits it. The Run closure made in NewCmdWith drives a fixed order: draft, optional
 * diagnostics, Render, then export, or else confirmation and submission. What it needs from the
 * terminal, the clock and the session store comes through Deps, so it can run with substitutes.
 * ResultVM carries a success to the renderer. After a failed submission ExportFallbackFile has to
 * run first, because ClassifySubmitError reports where the copy went or why it could not be
 * written.
 */
#include <fmt/format.h>

#include <ctime>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/term/theme.h"
#include "cli/tui/models/wizard.h"
#include "kits/diagnosticsbundle/diagnosticsbundle.h"
#include "commands/feedbackcmd/feedbackcmd.h"
#include "platform/env/env.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/root.h"
#include "secrets/auth/client.h"
#include "secrets/feedback/reports.h"

namespace zv::feedbackcmd {

namespace {

using cmdtree::Command;

// Both hints land in the middle of the message ClassifySubmitError builds, between semicolons, so
// they start in lower case and end without a full stop.
constexpr const char* kAuthHint =
    "sign in with `zv login --email <email>` (or `zv login --api-key-stdin` with a valid API key), "
    "then re-run this command";
constexpr const char* kRetryHint = "re-run this command later";

// The exit codes are written by hand and have to agree with those Run hands to fail and those
// ClassifySubmitError picks; nothing ties them together at compile time.
help::HelpSpec Spec() {
  help::HelpSpec s;
  s.Details =
      "Collect a redacted bug, feature, or enhancement report and submit it to the registry, or "
      "export local markdown with --export. Interactive TTY launches a wizard when required flags "
      "are omitted; bypass with --type and --title.";
  s.Examples = {"zv feedback --type bug --title \"Update failed\" --body \"Details\" --yes",
                "zv feedback --type feature --title \"Add X\" --export feedback.md",
                "zv feedback --attach-diagnostics"};
  s.Effects = "Submits redacted feedback to the registry API, or writes to --export path.";
  s.ExitCodes = std::vector<help::ExitCode>{
      {0, "success"},
      {1, "command failure, including a registry or network error (the report is saved locally)"},
      {2, "invalid flags or arguments"},
      {3, "feedback validation error"},
      {4, "not signed in or session rejected (error_code auth_required; run `zv login --email`, report "
          "saved locally)"},
  };
  return s;
}

// Ties a flag to the draft member it fills through a pointer to member, so one loop in Run can
// copy the text flags into the draft.
struct TextFlag {
  const char* Name;
  const char* Help;
  std::string feedback::Draft::*Field;
};

// Registration in NewCmdWith stops at "area" and adds that flag by itself, so area has to stay
// last: an entry after it would be read in Run but never registered. The form in PromptDraft lists
// its questions separately.
const TextFlag kTextFlags[] = {
    {"type", "Feedback type: bug, feature, or enhancement", &feedback::Draft::Type},
    {"title", "Short feedback title", &feedback::Draft::Title},
    {"body", "General feedback details", &feedback::Draft::Body},
    {"repro", "Bug reproduction steps", &feedback::Draft::Repro},
    {"expected", "Expected behavior", &feedback::Draft::Expected},
    {"actual", "Actual behavior", &feedback::Draft::Actual},
    {"outcome", "Desired outcome for a feature or enhancement", &feedback::Draft::Outcome},
    {"motivation", "Why this feedback matters", &feedback::Draft::Motivation},
    {"area", "Product area, command, page, or workflow", &feedback::Draft::Area},
};

// The form: one question a page, each preset from the flags.
Result<feedback::Draft> PromptDraft(const feedback::Draft& preset) {
  namespace m = tui::models;
  // Shared by the field callbacks and this function, so answers typed into the form are visible
  // here after the run, and the callbacks stay valid when the model is moved.
  auto d = std::make_shared<feedback::Draft>(preset);
  auto text = [d](const char* title, std::string feedback::Draft::*field) {
    return m::TextField(title, "", [d, field] { return (*d).*field; },
                        [d, field](const std::string& v) { (*d).*field = v; });
  };
  std::vector<m::Field> fields = {
      m::SelectField("Type", "", {{"Bug", "bug"}, {"Feature", "feature"}, {"Enhancement", "enhancement"}},
                     [d] {
                       // A preset type that NormalizeType rejects is shown as bug; this getter
                       // leaves the draft itself alone.
                       auto t = feedback::NormalizeType(d->Type);
                       return t.ok() ? *t : std::string("bug");
                     },
                     [d](const std::string& v) { d->Type = v; }),
      text("Title", &feedback::Draft::Title),
      text("Area", &feedback::Draft::Area),
      text("Details", &feedback::Draft::Body),
      text("Reproduction", &feedback::Draft::Repro),
      text("Expected", &feedback::Draft::Expected),
      text("Actual", &feedback::Draft::Actual),
      text("Desired outcome", &feedback::Draft::Outcome),
      text("Motivation", &feedback::Draft::Motivation),
  };
  m::WizardModel form(std::move(fields), m::StockWizardTheme(term::DefaultTheme().Caps));
  tui::Final<m::WizardModel> r = tui::Run(form);
  if (r.Err) return r.Err;
  if (!r.Model.Done()) return Error::New("feedback form cancelled");
  // Normalized here because the draft may still hold the flag's own spelling, and Run skips its
  // type check when the form was used.
  ZV_ASSIGN_OR_RETURN(d->Type, feedback::NormalizeType(d->Type));
  return *d;
}

Result<bool> ConfirmSubmit() {
  namespace m = tui::models;
  // Starts at true, so accepting the page as it opens means Submit. A form left unfinished counts
  // as a refusal, the same as Cancel.
  auto yes = std::make_shared<bool>(true);
  std::vector<m::Field> fields = {m::ConfirmField("Submit feedback to Zolvane?", "", "Submit", "Cancel",
                                                  [yes] { return *yes; }, [yes](bool v) { *yes = v; })};
  m::WizardModel form(std::move(fields), m::StockWizardTheme(term::DefaultTheme().Caps));
  tui::Final<m::WizardModel> r = tui::Run(form);
  if (r.Err) return r.Err;
  if (!r.Model.Done()) return false;
  return *yes;
}

Result<std::string> DiagnosticsSummary(const ctx::Context& ctx, const std::string& version, bool offline) {
  auto report = diagnosticsbundle::RunExport(ctx, version, offline);
  if (!report.ok()) return Errorf("feedback diagnostics: {}", report.error());
  return render::EncodeIndented(report->ToJSON());
}

// ZOLVANE_HOME as it stands when set, else ~/.zolvane.
Result<std::string> ResolveZVHome() {
  const std::string set = env::Get(std::string(env::kProductHomeVar));
  if (!set.empty()) return set;
  const std::string user = env::UserHome();
  if (user.empty()) return Errorf("feedback: resolve home dir: {}", Error::New("the user's home folder is unknown"));
  return user + "/.zolvane";
}

// Uses UTC, so the name does not depend on the local time zone: 5 March 2024, 07:08:09 UTC gives
// "20240305-070809". Two calls within one second give the same text, which ExportFallbackFile
// settles with a counter.
std::string Stamp(std::chrono::system_clock::time_point now) {
  std::tm utc = timefmt::CalendarUTC(std::chrono::system_clock::to_time_t(now));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &utc);
  return buf;
}

}  // namespace

Deps DefaultDeps() {
  Deps d;
  d.TUIAvailable = [] { return io::IsTerminal(0) && io::IsTerminal(1); };
  d.Prompt = PromptDraft;
  d.Confirm = ConfirmSubmit;
  // Wrapped in a function so the store is opened only when a submission is due; an export never
  // reaches it.
  d.Store = [] { return auth::DefaultStore(); };
  d.Now = [] { return std::chrono::system_clock::now(); };
  d.Diagnostics = DiagnosticsSummary;
  return d;
}

// ---- the result ------------------------------------------------------------------

void ResultVM::FromRendered(const feedback::Rendered& r) {
  // Copies the figures but not the rendered text: Run fills RenderedBody itself, and only for an
  // export under --json.
  PayloadBytes = r.PayloadBytes;
  Redactions = r.Redactions;
  Truncated = r.Truncated;
  SchemaVersion = r.SchemaVersion;
  DiagnosticsOn = r.DiagnosticsAttached;
  DynamicRedactionNote = r.DynamicRedactionNote;
}

// With no address and number 42 this gives "#42"; with an address the number is ignored; with
// neither the result is empty.
std::string ResultVM::Link() const {
  if (IssueURL.empty() && IssueNumber > 0) return fmt::format("#{}", IssueNumber);
  return IssueURL;
}

// Optional keys are left out when their value is empty or zero. The keys set without a condition
// are there in every result, so redactions is an empty object when nothing was redacted.
json::Value ResultVM::Data() const {
  json::Object counts;
  for (const auto& [k, n] : Redactions) counts.Set(k, json::Value(n));
  json::Object o;
  o.Set("submitted", Submitted);
  o.Set("exported", Exported);
  if (!ExportPath.empty()) o.Set("export_path", ExportPath);
  if (!IssueURL.empty()) o.Set("issue_url", IssueURL);
  if (IssueNumber != 0) o.Set("issue_number", json::Value(static_cast<long long>(IssueNumber)));
  o.Set("payload_bytes", json::Value(static_cast<unsigned long long>(PayloadBytes)));
  o.Set("redactions", json::Value(std::move(counts)));
  if (!Truncated.empty()) o.Set("truncated", json::Value(json::Array(Truncated.begin(), Truncated.end())));
  o.Set("schema_version", SchemaVersion);
  if (!RenderedBody.empty()) o.Set("rendered_body", RenderedBody);
  o.Set("diagnostics_attached", DiagnosticsOn);
  if (!DynamicRedactionNote.empty()) o.Set("dynamic_redaction_note", DynamicRedactionNote);
  return json::Value(std::move(o));
}

Result<json::Value> ResultVM::ToJSON() const { return render::WrapJSON("feedback", Data()).ToValue(); }

// Submitted alone chooses the sentence, and without it the result reads as an export, so the
// caller has to set the flags before rendering.
Error ResultVM::ToPlain(io::Writer& out) const {
  std::string text = Submitted ? "[OK] feedback submitted: " + Link() + "\n"
                               : "[OK] feedback exported: " + ExportPath + "\n";
  if (!DynamicRedactionNote.empty()) text += "[WARN] " + DynamicRedactionNote + "\n";
  return out.Write(text);
}

Error ResultVM::ToPretty(io::Writer& out, const term::Theme& theme) const {
  std::string text = theme.Marker("ok") + (Submitted ? " feedback submitted: " + Link() : " feedback exported: " + ExportPath) + "\n";
  if (!DynamicRedactionNote.empty()) text += theme.Marker("warn") + " " + DynamicRedactionNote + "\n";
  return out.Write(text);
}

// ---- the fallback copy and the submission error ---------------------------------------

Result<std::string> ExportFallbackFile(const std::string& dir, const std::string& body,
                                       std::chrono::system_clock::time_point now) {
  const std::string base = "zolvane-feedback-" + Stamp(now);
  auto root = fsutil::Root::Open(dir);
  if (!root.ok()) return Errorf("feedback export: {}", root.error());
  // The copy is complete under a name of its own before it takes a free
  // report name, which it never takes from an earlier copy.
  const std::string temp = "." + base + ".partial";
  if (Error err = fsutil::WriteFileAtomic(dir + "/" + temp, body + "\n", 0600))
    return Errorf("feedback export: {}", err);
  // The first candidate has no number, then come -2, -3 and so on. Only a name already taken moves
  // the loop on; any other error, or the 1000th taken name, removes the partial file and gives up.
  for (int n = 1;; ++n) {
    const std::string name = n == 1 ? base + ".md" : fmt::format("{}-{}.md", base, n);
    // The rename itself finds out whether the name is free. A separate check before a plain rename
    // would leave a gap in which another process could take the name.
    Error err = fsutil::RenameRootNoReplace(*root, temp, name);
    if (!err) return name;
    if (!fsutil::IsExist(err) || n >= 1000) {
      (void)root->Remove(temp);
      return Errorf("feedback export: {}", err);
    }
  }
}

Error ClassifySubmitError(const Error& err, bool signed_in, const std::string& saved_path,
                          const Error& save_err) {
  // These defaults stand for a failure that no branch below recognizes.
  int exit_code = 1;
  std::string code = "network_error", reason;
  // A SubmitError is judged by its code, anything else by auth::FailureReason, so a sign-in
  // problem without a SubmitError still ends in exit 4. For example, kUnauthorized with signed_in
  // true gives exit 4, "auth_required" and "session_expired", while kRateLimited keeps exit 1 and
  // changes only the code.
  if (const feedback::SubmitError* se = feedback::SubmitErrorOf(err)) {
    if (se->Code == feedback::kInvalid) code = "validation_failed";
    else if (se->Code == feedback::kNotLive) code = "not_found";
    else if (se->Code == feedback::kRateLimited) code = "rate_limited";
    else if (se->Code == feedback::kUnauthorized) {
      exit_code = 4;
      code = "auth_required";
      reason = signed_in ? "session_expired" : "not_logged_in";
    }
  } else {
    const std::string why = auth::FailureReason(err, signed_in);
    if (why == "not_logged_in" || why == "session_expired") {
      exit_code = 4;
      code = "auth_required";
      reason = why;
    }
  }
  std::vector<std::string> steps;
  std::string hint = kRetryHint;
  if (exit_code == 4) {
    hint = kAuthHint;
    steps = {"Run `zv login --email <email>` and complete the emailed code, or pipe a valid key to `zv "
             "login --api-key-stdin`.",
             "Re-run the same `zv feedback` command."};
  }
  Error out;
  // saved_path means something only when save_err is empty. The saved copy comes last in the
  // steps, after the sign-in advice.
  if (!save_err) {
    steps.push_back("Your report was saved to " + saved_path +
                    "; attach it or paste it if the submit keeps failing.");
    out = Errorf("{}; {}; your report was saved to {}", err, hint, saved_path);
  } else {
    out = Errorf("{}; {}; saving the report locally also failed: {}", err, hint, save_err.Message());
  }
  // Errorf has built a new error, so the exit code, JSON code and steps are attached to that one
  // and not to err.
  out = out.WithExitCode(exit_code)
            .WithJSONCode(code)
            .WithRemediation(code == "auth_required" ? "feedback.auth_required" : "feedback.submit_failed",
                             std::move(steps));
  if (!reason.empty()) out = out.WithAuthReason(reason);
  return out;
}

// ---- the command ---------------------------------------------------------------------

std::unique_ptr<Command> NewCmd(const std::string& version) { return NewCmdWith(version, DefaultDeps()); }

std::unique_ptr<Command> NewCmdWith(const std::string& version, Deps deps) {
  auto cmd = std::make_unique<Command>("feedback", "Send or export product feedback");
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  flags::RegisterUniversal(*cmd);
  cmdtree::FlagSet& fs = cmd->Flags();
  for (const TextFlag& f : kTextFlags) {
    if (std::string_view(f.Name) == "area") break;
    fs.String(f.Name, "", "", f.Help);
  }
  fs.String("area", "", "", "Product area, command, page, or workflow");
  fs.Bool("attach-diagnostics", "", false, "Inline a redacted zv doctor summary");
  fs.String("export", "", "", "Write rendered feedback markdown to a path instead of submitting");
  fs.String("registry-url", "", "",
            "Registry base URL (default: ZOLVANE_REGISTRY_URL, then the staging service for development "
            "and staging builds, else the production service)");
  // On by default, so the network checks run only with --diagnostics-offline=false.
  fs.Bool("diagnostics-offline", "", true, "Skip network checks when building the diagnostics summary");

  // version and deps are captured by copy because the closure lives on in the command after this
  // function has returned.
  cmd->Run = [version, deps](Command& c, const std::vector<std::string>&) -> Error {
    const cmdtree::FlagSet& f = c.Flags();
    const flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    auto renderer = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    auto fail = [&](int code, const Error& err) {
      return render::EmitError(renderer.get(), uf.JSON, err.WithExitCode(code));
    };
    feedback::Draft d;
    for (const TextFlag& t : kTextFlags) d.*(t.Field) = f.GetString(t.Name).value_or("");
    const bool tui = deps.TUIAvailable && deps.TUIAvailable();
    // Blank text counts as missing, so --title "  " still opens the form. Where no form can be
    // shown, only the type is checked here and the title goes on to Render as it is.
    const bool missing = strutil::TrimSpace(d.Type).empty() || strutil::TrimSpace(d.Title).empty();
    if (!uf.NoInteractive && tui && missing) {
      auto prompted = deps.Prompt(d);
      if (!prompted.ok()) return fail(2, prompted.error());
      d = std::move(*prompted);
    } else {
      auto type = feedback::NormalizeType(d.Type);
      if (!type.ok()) return fail(2, type.error());
      d.Type = *type;
    }
    // Set after the form, whose draft replaces d as a whole, so these values hold whatever Prompt
    // returns.
    d.AttachDiagnostics = f.GetBool("attach-diagnostics").value_or(false);
    d.ClientVersion = "zv " + version;
    d.Platform.clear();
    // The summary has to be in the draft before Render, which builds both the text and the payload
    // from it. If it cannot be built the command stops, and no report goes out without the
    // diagnostics that were asked for.
    if (d.AttachDiagnostics) {
      auto summary = deps.Diagnostics(c.Context(), version, f.GetBool("diagnostics-offline").value_or(true));
      if (!summary.ok()) return fail(3, summary.error());
      d.DiagnosticsSummary = std::move(*summary);
    }
    auto rendered = feedback::Render(d);
    if (!rendered.ok()) return fail(3, rendered.error());

    ResultVM vm;
    vm.FromRendered(*rendered);
    const std::string export_path = f.GetString("export").value_or("");
    // An export returns from this block, before the confirmation and the store, so it needs
    // neither a session nor the registry.
    if (!export_path.empty()) {
      // Blanks are trimmed only to recognize "-", which selects the output stream; a path is used
      // exactly as given.
      if (strutil::TrimSpace(export_path) == "-") {
        if (Error err = c.OutOrStdout().Write(rendered->RenderedBody + "\n")) return fail(1, Errorf("feedback export: {}", err));
      } else if (Error err = fsutil::WriteFileAtomic(export_path, rendered->RenderedBody + "\n", 0600)) {
        return fail(1, Errorf("feedback export: {}", err));
      }
      vm.Exported = true;
      vm.ExportPath = export_path;
      if (uf.JSON) vm.RenderedBody = rendered->RenderedBody;
      // --quiet drops the text result, but a --json envelope is still printed.
      if (uf.Quiet && !uf.JSON) return {};
      return renderer->Render(vm).WithExitCode(1);
    }
    // With --yes, with --no-interactive or without a terminal the question is skipped and the
    // submission goes ahead.
    if (!uf.Yes && !uf.NoInteractive && tui) {
      auto ok = deps.Confirm();
      if (!ok.ok()) return fail(2, ok.error());
      if (!*ok) return fail(2, Error::New("feedback cancelled"));
    }
    auto store = deps.Store();
    if (!store.ok()) return fail(1, store.error());
    auto sent = feedback::SubmitWithStore(c.Context(), *store, f.GetString("registry-url").value_or(""),
                                          rendered->Payload);
    if (!sent.ok()) {
      // Whether a session can be loaded tells a rejected session from not being signed in.
      const bool signed_in = store->Load().ok();
      std::string saved;
      Error save_err;
      // Either saved or save_err gets filled, never both. saved is the bare file name, which the
      // message gives relative to the working folder.
      auto cwd = pathx::Abs(".");
      if (!cwd.ok()) save_err = Errorf("feedback export: {}", cwd.error());
      else if (auto path = ExportFallbackFile(*cwd, rendered->RenderedBody, deps.Now()); path.ok()) saved = *path;
      else save_err = path.error();
      return render::EmitError(renderer.get(), uf.JSON, ClassifySubmitError(sent.error(), signed_in, saved, save_err));
    }
    // The record is a convenience: its failure never undoes the submission.
    auto home = ResolveZVHome();
    if (!home.ok()) {
      if (!uf.Quiet) (void)c.ErrOrStderr().Write("[!] feedback: failed to resolve ZOLVANE_HOME for local report: " + home.error().Message() + "\n");
    } else {
      // Title and type come from the payload that was sent, not from the draft, so the local
      // record matches the submission.
      feedback::Report rec;
      rec.IssueNumber = sent->IssueNumber;
      rec.IssueURL = sent->IssueURL;
      rec.Title = rendered->Payload.Title;
      rec.Type = rendered->Payload.Type;
      if (Error err = feedback::RecordReport(*home, rec); err && !uf.Quiet)
        (void)c.ErrOrStderr().Write("[!] feedback: failed to record local report: " + err.Message() + "\n");
    }
    vm.Submitted = true;
    vm.IssueURL = sent->IssueURL;
    vm.IssueNumber = sent->IssueNumber;
    if (uf.Quiet && !uf.JSON) return {};
    return renderer->Render(vm).WithExitCode(1);
  };
  help::ConfigureHelp(cmd.get(), Spec());
  return cmd;
}

}  // namespace zv::feedbackcmd
