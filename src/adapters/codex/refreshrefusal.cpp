/*
 * Matches a failed kit refresh against the Codex refusals that can be explained. The two legacy
 * sentinels set only the kind, while a linked managed folder also gets its error text, reason and
 * next step written out. An error that matches none returns false and leaves the refusal as it was
 * passed in.
 */
#include "adapters/codex/refreshrefusal.h"

#include <fmt/format.h>

#include "adapters/codex/legacyhandover.h"
#include "adapters/codex/retarget.h"
#include "state/legacytransition/transition.h"

namespace zv::codex {

namespace {

using Kind = framework::RefreshRefusal::Kind;

std::string ReplaceFirst(const std::string& text, const std::string& from, const std::string& to) {
  // An empty search text counts as not found; find would match it at 0 and put the replacement in
  // front.
  size_t at = from.empty() ? std::string::npos : text.find(from);
  if (at == std::string::npos) return text;
  return text.substr(0, at) + to + text.substr(at + from.size());
}

void ExplainCanonicalDir(const Error& err, const LinkedCanonicalCodexDirError& typed,
                         framework::RefreshRefusal& out) {
  // Only the copy gets the rerun command. The original must still produce the message the error
  // was built with, since that text is searched for and swapped, keeping any wording wrapped
  // around it.
  LinkedCanonicalCodexDirError copy = typed;
  copy.Rerun = "zv update -y -g";
  out.error = ReplaceFirst(err.Message(), typed.Message(), copy.Message());
  out.why = fmt::format(
      "{} links to {} in the canonical Codex home, and Zolvane does not write through a linked "
      "managed directory, so the update stopped before writing anything into the Codex home.",
      typed.Path, typed.Target);
  if (!typed.NoRetarget.empty()) {
    // Drops the closing full stop so that the reason can follow as a clause.
    out.why.pop_back();
    out.why += "; " + typed.NoRetarget + ".";
  }
  // This shell's form of the canonical-home command: the rerun with
  // CODEX_HOME set to the canonical home for its duration.
  out.next = fmt::format("run `{}`; it updates {}, which this link points to",
                         copy.CommandFor(copy.Rerun), typed.CanonicalHome);
  out.project_prefix = false;
}

}  // namespace

bool ExplainRefreshRefusal(const Error& err, const framework::RefreshRefusalQuery&,
                           framework::RefreshRefusal& out) {
  if (errors::Is(err, ErrLegacyCodexRefreshNeedsMigration())) {
    out.kind = Kind::NeedsLegacyMigration;
    return true;
  }
  if (errors::Is(err, ErrLegacyCodexConflict())) {
    out.kind = errors::Is(err, legacytransition::ErrReplacementRootNotOwned())
                   ? Kind::LegacyConflictUnownedRoot
                   : Kind::LegacyConflict;
    return true;
  }
  if (const auto* t = errors::As<LinkedCanonicalCodexDirError>(err)) {
    out.kind = Kind::Guided;
    ExplainCanonicalDir(err, *t, out);
    return true;
  }
  return false;
}

}  // namespace zv::codex
