// Pins: the old base trees that keep-old and fork decisions need after a
// foundation has stopped shipping them.
//
// A pin file pins/<64 hex>.json holds one whole skill tree with the decision
// it serves, named by a digest of that decision, so the name alone says
// which record needs it and the reader can check the content belongs to
// its name. Loading never stops a resolution: a broken pin becomes a
// warning; only a pin that a standing decision needs, and that is gone,
// blocks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "core/personalkit/manifest.h"
#include "core/personalkit/records.h"
#include "core/skilloverlay/tree.h"

namespace zv::personalkit {

inline constexpr std::string_view kPinSchema = "zolvane.personal-kit-pin/v1";
inline constexpr size_t kMaxPinBytes = 67108864;
inline constexpr size_t kMaxPins = 1000;

struct PinFile {
  std::string Path;
  std::string Mode;
  std::string ContentBase64;
};

struct Pin {
  std::string Schema;
  std::string Identity;
  std::string Choice;
  std::string From;
  std::string BaseTree;
  std::string ForTree;
  std::vector<PinFile> Files;
};

struct loadedPin {
  Pin pin;
  std::string path;  // "pins/<name>"
  skilloverlay::Tree tree;
  std::string toVersion;  // set by selectPins
};

// The file bytes of a new decision's pin, indented, newline-ended.
Result<std::string> EncodePin(std::string_view identity, std::string_view choice,
                              std::string_view from, std::string_view for_tree,
                              const skilloverlay::Tree& tree);
Result<loadedPin> DecodePin(std::string_view path, std::string_view bytes);
Result<loadedPin> ReadPin(const DirView& view, std::string_view path);

struct LoadedPins {
  std::vector<loadedPin> pins;
  std::vector<zv::Error> errors;
};
// view may be null (no personal kit folder yet).
LoadedPins LoadPins(const DirView* view);

// Pin path -> the first record, in document order, that needs it.
Result<std::map<std::string, ResolutionRecord>> PinPaths(const Resolutions& doc,
                                                         const ForkSources& sources);

// Semantic-version precedence; an empty or malformed version ranks below
// every valid one.
int CompareVersions(std::string_view a, std::string_view b);

using Versions = std::map<std::string, std::string>;  // foundation -> extended version

struct SelectedPins {
  std::vector<loadedPin> pins;
  std::vector<std::string> unnamed;
};
SelectedPins SelectPins(std::vector<loadedPin> pins, const std::vector<ResolutionRecord>& records,
                        bool records_readable, const ForkSources& sources,
                        const Versions& versions);
bool Superseded(std::string_view kit, const std::vector<ResolutionRecord>& records,
                std::string_view current, const loadedPin& pin);
Status BlockingPin(const std::vector<std::string>& loaded_paths,
                   const std::vector<ResolutionRecord>& records, const ForkSources& sources,
                   const Versions& versions, std::string_view identity, std::string_view kind,
                   std::string_view base_digest);
void MapMovedForkSources(ForkSources& sources, const std::vector<ResolutionRecord>& records,
                         const std::vector<loadedPin>& pins,
                         const std::vector<std::string>& loaded_paths);

bool NewerPin(const loadedPin& a, const loadedPin& b);
template <typename Pred>
const loadedPin* BestPin(const std::vector<loadedPin>& pins, Pred accept) {
  const loadedPin* best = nullptr;
  for (const loadedPin& p : pins)
    if (accept(p) && (!best || NewerPin(p, *best))) best = &p;
  return best;
}
const loadedPin* PinFor(const std::vector<loadedPin>& pins, std::string_view identity,
                        std::string_view kind, std::string_view from, std::string_view base_digest);
const loadedPin* MovedPin(const std::vector<loadedPin>& pins, std::string_view identity,
                          std::string_view from);

}  // namespace zv::personalkit
