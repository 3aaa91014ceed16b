/*
 * Turns two typed link errors into the texts the update command shows: the error, the reason and
 * the next step. The entry point picks an explainer by error type, and the explainer works on a
 * copy of the typed error whose rerun command is the update's own. Swapping the typed text inside
 * the full message keeps whatever wording was wrapped around it.
 */
#include "adapters/claude_code/refreshrefusal.h"

#include <fmt/format.h>

#include "adapters/claude_code/linkedpath.h"
#include "base/strutil/strutil.h"

namespace zv::claude_code {

namespace {

// Changes the first occurrence only. When from is empty or not found, the text comes back
// unchanged, so a message that lacks the typed wording is still shown.
std::string ReplaceFirst(const std::string& text, const std::string& from, const std::string& to) {
  size_t at = from.empty() ? std::string::npos : text.find(from);
  if (at == std::string::npos) return text;
  return text.substr(0, at) + to + text.substr(at + from.size());
}

void ExplainNativeDir(const Error& err, const LinkedNativeDirError& typed,
                      const framework::RefreshRefusalQuery& q, framework::RefreshRefusal& out) {
  // typed must stay unmodified, because its own text is what gets searched for in the message
  // below.
  LinkedNativeDirError copy = typed;
  copy.Rerun = q.global ? "zv update -y -g" : "zv update -y";
  out.error = ReplaceFirst(err.Message(), typed.Error(), copy.Error());
  out.why = fmt::format(
      "{} is a link{}, and Zolvane does not write through a linked directory in the Claude Code "
      "home, so the update stopped before writing anything.",
      typed.Path, typed.Target.empty() ? "" : " to " + typed.Target);
  // After an earlier recovery the claim that nothing was written would be untrue, so that ending
  // is cut and replaced. kTail has to match the end of the sentence formatted above; otherwise the
  // new ending is added after the old one.
  if (strutil::Contains(err.Message(), "was already recovered before this check")) {
    constexpr std::string_view kTail = "stopped before writing anything.";
    if (strutil::HasSuffix(out.why, kTail)) out.why.resize(out.why.size() - kTail.size());
    out.why +=
        "stopped before refreshing the kit; a pending legacy transition recovered earlier in "
        "this run is kept.";
  }
  // An empty command means there is none to offer, and the advice then describes the repair by
  // hand.
  const std::string command = copy.CommandFor(copy.Rerun);
  if (typed.TargetMissing && !command.empty())
    out.next = fmt::format(
        "run `{}`; the link target {} is missing, so it replaces only the link with an empty "
        "directory, then reruns this update",
        command, typed.Target);
  else if (typed.TargetMissing)
    out.next = fmt::format(
        "the link target {} is missing: replace {} with an empty directory, then run `{}`",
        typed.Target, typed.Path, copy.Rerun);
  else if (!command.empty())
    out.next = fmt::format(
        "run `{}`; it replaces only the link with a real directory holding a copy of its target "
        "(the target keeps its files), then reruns this update",
        command);
  else
    out.next = fmt::format(
        "replace {} with a real directory holding a copy of its target, then run `{}`", typed.Path,
        copy.Rerun);
  out.prefix_global = q.global;
}

// Takes the global flag from the error itself, where ExplainNativeDir takes it from the query.
void ExplainRuntimePath(const Error& err, const LinkedRuntimePathError& typed,
                        framework::RefreshRefusal& out) {
  LinkedRuntimePathError copy = typed;
  copy.Rerun = typed.Global ? "zv update -y -g" : "zv update -y";
  out.error = ReplaceFirst(err.Message(), typed.Error(), copy.Error());
  out.why = copy.Why("update");
  // Tested first because both other branches give advice that relies on the link target.
  if (!typed.TargetResolved)
    out.next = copy.NextStep();
  else if (typed.Kind == LinkedRuntimePathKind::Home && typed.Global)
    out.next = fmt::format(
        "run `{}`; it updates the link target, which Claude Code keeps reading through the link "
        "(set ZOLVANE_CLAUDE_HOME in your shell profile to keep it for later runs)",
        copy.RemediationCommand());
  else
    out.next = fmt::format(
        "run `{}`; it replaces the link with a real copy of its target, then re-runs the update",
        copy.RemediationCommand());
  out.prefix_global = typed.Global;
}

}  // namespace

// Returns false and leaves out untouched for any other error, so the caller can tell that nothing
// was explained.
bool ExplainRefreshRefusal(const Error& err, const framework::RefreshRefusalQuery& q,
                           framework::RefreshRefusal& out) {
  if (const auto* t = errors::As<LinkedNativeDirError>(err)) {
    out.kind = framework::RefreshRefusal::Kind::Guided;
    ExplainNativeDir(err, *t, q, out);
    return true;
  }
  if (const auto* t = errors::As<LinkedRuntimePathError>(err)) {
    out.kind = framework::RefreshRefusal::Kind::Guided;
    ExplainRuntimePath(err, *t, out);
    return true;
  }
  return false;
}

}  // namespace zv::claude_code
