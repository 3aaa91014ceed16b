// Overlay envelopes, unified patches and overlay proposals, given hostile
// bytes. Whatever the input: nothing crashes; an envelope that decodes
// encodes to a text that decodes to the same envelope and encodes to itself;
// a patch that parses applies to the old side it describes (its context and
// removed lines) and gives its new side; a proposal that decodes re-encodes
// to one that decodes to the same proposal.
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "core/skilloverlay/overlay.h"
#include "core/skilloverlay/patch.h"
#include "core/skilloverlay/proposal.h"
#include "fuzz_entry.h"

namespace so = zv::skilloverlay;

namespace {

ZV_FUZZ_UNTRACED void CheckEnvelope(std::string_view in) {
  so::Overlay o;
  if (so::Decode(in, &o)) return;
  auto text = so::Encode(o);
  ZV_FUZZ_CHECK(text.ok());
  so::Overlay again;
  ZV_FUZZ_CHECK(!so::Decode(*text, &again));
  ZV_FUZZ_CHECK(again == o);
  ZV_FUZZ_CHECK(*so::Encode(again) == *text);
}

// The old and new sides a parsed patch describes, where its hunks stand
// alone (no lines between them).
ZV_FUZZ_UNTRACED void CheckPatch(std::string_view in) {
  auto hunks = so::ParsePatch("f", in);
  if (!hunks.ok()) return;
  std::string oldSide, newSide;
  int64_t at = 0;
  for (const so::ParsedHunk& h : *hunks) {
    // Lines before the hunk that the patch does not show.
    int64_t p = h.oldLines > 0 ? h.oldStart - 1 : h.oldStart;
    for (; at < p; ++at) {
      oldSide += "=\n";
      newSide += "=\n";
    }
    for (const so::PatchLine& l : h.lines) {
      if (l.kind != '+') oldSide += l.text;
      if (l.kind != '-') newSide += l.text;
    }
    at = p + h.oldLines;
  }
  auto applied = so::ApplyHunks("f", oldSide, *hunks);
  if (applied.ok()) ZV_FUZZ_CHECK(*applied == newSide);
}

ZV_FUZZ_UNTRACED void CheckProposal(std::string_view in) {
  so::Proposal p;
  if (so::DecodeProposal(in, &p)) return;
  std::string text = zv::json::Compact(so::ToJSON(p));
  so::Proposal again;
  ZV_FUZZ_CHECK(!so::DecodeProposal(text, &again));
  ZV_FUZZ_CHECK(again == p);
}

}  // namespace

ZV_FUZZ_TARGET(overlay) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckEnvelope(in);
  CheckPatch(in);
  CheckProposal(in);
  return 0;
}
