/*
 * Vets the base that a caller's resolver hands back, then compares such a base with a composed
 * candidate tree path by path, changing neither tree nor the overlay.
 */
#include "core/skillevolve/base.h"

#include "base/strutil/strutil.h"
#include "core/skilloverlay/patch.h"
#include "core/skillevolve/errors.h"

namespace zv::skillevolve {

Result<Base> ResolveBase(const ctx::Context& ctx, const BaseResolver& resolver, const std::string& skill) {
  if (!resolver) return MakeError(kCodeBaseUnresolved, "no base source for " + skill);
  auto b = resolver(ctx, skill);
  if (!b.ok()) {
    // A coded error passes through untouched so that callers can still tell causes apart; one
    // without a code gets the general code and keeps its message in the text.
    if (!CodeOf(b.error()).empty()) return b.error();
    return MakeError(kCodeBaseUnresolved, "the base of " + skill + " could not be resolved: " + b.error().Message());
  }
  if (b->Identity.empty() || b->Tree.Digest().empty())
    return MakeError(kCodeBaseUnresolved, "the base of " + skill + " is empty");
  return std::move(*b);
}

std::vector<FileDiff> FileDiffs(const skilloverlay::Overlay& overlay, const skilloverlay::Tree& base,
                                const skilloverlay::Tree& candidate) {
  std::vector<FileDiff> out;
  for (const skilloverlay::Op& op : overlay.Ops) {
    FileDiff d;
    d.Path = op.Path;
    d.Op = op.Kind;
    d.Mode = op.Mode;
    // DataRef gives null for a path the tree lacks, and the null is read as empty text below, so
    // added and deleted files need no branch of their own.
    const std::string* before = base.DataRef(op.Path);
    const std::string* after = candidate.DataRef(op.Path);
    auto [hunks, text] = skilloverlay::UnifiedDiff(before ? *before : std::string_view(),
                                                   after ? *after : std::string_view());
    if (text) {
      d.Diff = hunks;
      for (std::string_view line : strutil::Split(hunks, "\n")) {
        if (line.empty()) continue;
        if (line[0] == '+') ++d.LinesAdded;
        else if (line[0] == '-') ++d.LinesRemoved;
      }
    } else {
      d.Binary = true;
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace zv::skillevolve
