// The recorded decisions of a personal kit, resolutions.json, and the pin
// names those decisions need.
//
// When a user decides a review finding of a rebase, the decision is kept
// so a later preview of the same move treats the finding as decided, and a
// keep-old decision keeps the package on its old base. The file is read
// strictly: its records sorted, one per finding and contents, every member
// checked, so a hand edit that breaks it is refused rather than half-read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/personalkit/manifest.h"
#include "core/skilloverlay/proposal.h"

namespace zv::personalkit {

inline constexpr std::string_view kResolutionsFile = "resolutions.json";
inline constexpr std::string_view kResolutionsSchema = "zolvane.skill-overlay-resolution/v1";
inline constexpr std::string_view kResolutionsSchemaFamily = "zolvane.skill-overlay-resolution/v";
inline constexpr size_t kMaxResolutionsBytes = 4194304;
inline constexpr size_t kMaxResolutionRecords = 10000;

inline constexpr std::string_view kChoiceKeepOld = "keep-old";
inline constexpr std::string_view kChoiceUseUpstream = "use-upstream";
inline constexpr std::string_view kChoiceEditOverlay = "edit-overlay";
inline constexpr std::string_view kChoiceFork = "fork";

struct ResolutionRecord {
  std::string Identity;
  std::string Path;
  std::string Category;
  std::string BaseFrom;
  std::string BaseTo;
  std::string BaseTreeFrom;
  std::string BaseTreeTo;
  std::string Choice;
  std::optional<skilloverlay::ProposedFork> Fork;
  std::string OverlayDigestAfter;
  std::string Kit;
  std::string FromVersion;
  std::string ToVersion;
  std::string PlanToken;
  std::string ApprovedBy;

  bool operator==(const ResolutionRecord&) const = default;
};

// Members in document order, fork left out when absent.
json::Value ToJSON(const ResolutionRecord& r);

// identity, path and category joined by NUL bytes.
std::string Key(const ResolutionRecord& r);
// The same change of the same file.
bool SamePath(const ResolutionRecord& a, const ResolutionRecord& b);
// The same change on the same move of the package's base.
bool Matches(const ResolutionRecord& a, const ResolutionRecord& b);
// Record order over the seven identifying members; <0, 0 or >0.
int CompareRecord(const ResolutionRecord& a, const ResolutionRecord& b);

// Where the forks of a personal kit copy from, and, for records made
// before a fork's "from" changed, the source they were decided under.
struct ForkSources {
  std::map<std::string, std::string> forks;    // fork identity -> "from"
  std::map<std::string, std::string> records;  // record pin key -> earlier "from"

  void SetFork(const std::string& identity, const std::string& from) { forks[identity] = from; }
  std::string Of(const ResolutionRecord& r) const;
};
// identity, baseTreeFrom and baseTreeTo joined by NUL bytes.
std::string RecordPinKey(const ResolutionRecord& r);

// "pins/" + the hex digest of the decision + ".json".
Result<std::string> PinPath(std::string_view identity, std::string_view choice,
                            std::string_view from, std::string_view base_tree,
                            std::string_view for_tree);
struct RecordPin {
  std::string path;
  bool needed = false;
};
Result<RecordPin> RecordPinPath(const ForkSources& sources, const ResolutionRecord& r);

struct Resolutions {
  std::string Schema;
  std::string PersonalKit;
  std::vector<ResolutionRecord> Records;

  Status Validate() const;
  // Replaces the records that match r and keeps the list sorted.
  void Put(ResolutionRecord r);
  // Removes the identity's records of other moves than (from, to), keeping
  // one whose pin is kept_pin; the last pin path failure is returned after
  // the pass.
  Status Supersede(std::string_view identity, std::string_view from, std::string_view to,
                   std::string_view kept_pin, const ForkSources& sources);
  void Drop(std::string_view identity);
  bool operator==(const Resolutions&) const = default;
};

Result<Resolutions> DecodeResolutions(std::string_view bytes);
Result<std::string> EncodeResolutions(const Resolutions& doc);

struct LoadedResolutions {
  Resolutions doc;
  std::string bytes;
};
// dir may be null (a personal kit that does not exist yet); a missing file
// gives an empty document for expected_kit.
Result<LoadedResolutions> LoadResolutions(const DirView* dir, std::string_view expected_kit);

Status ValidateRecord(const ResolutionRecord& r);

}  // namespace zv::personalkit
