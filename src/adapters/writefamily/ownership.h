// The per-kit ownership index of the write-policy family and the state of
// one emission's write policy.
//
// Every file a member writes into a runtime's folders, or below its own
// lifecycle root, is claimed in "<runtime>-ownership.json" in the kit's
// lifecycle root with the SHA-256 of the bytes written. A claim is recorded
// pending before the file changes and settled after, so an interrupted
// emission can be resumed without ever taking over bytes that the kit cannot
// prove are its own.
//
// Emitters that keep an ownership index with pending receipts (the OpenCode
// family, OMP) save the pending claims of a group of planned writes once,
// before any file of the group is written, instead of rewriting the whole
// index before every file; a claim for a file the group never reached is
// already covered by the recovery rules (no file and no previous hash, or the
// previous bytes still there).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/writefamily/lifecycle.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::writefamily {

inline constexpr const char* kClassNative = "native";
inline constexpr const char* kClassSidecar = "sidecar";
inline constexpr const char* kClassRulesBlock = "rules_block";

struct OwnershipClaim {
  std::string path;  // absolute, cleaned
  std::string sha256;
  std::string kind;
  std::string kit;
  std::string cls;  // "native", "sidecar" (DSH also "rules_block")
  bool pending = false;
  std::string previousSHA256;
  bool previousOwned = false;
  std::string sectionSHA256;  // OpenCode "agents_md" claims
  std::string separator;      // DSH "rules_block" claims
  bool operator==(const OwnershipClaim&) const = default;
};

struct OwnershipIndex {
  int version = 1;
  std::string kit;
  std::vector<OwnershipClaim> claims;
  // False while the list was never filled: saved as "claims": null.
  bool claimsSet = false;

  void Append(OwnershipClaim c) {
    claims.push_back(std::move(c));
    claimsSet = true;
  }
};

OwnershipIndex FreshIndex(const std::string& kit);

// Loads "<root>/<runtime>-ownership.json"; a missing file is a fresh index.
// Never creates the file.
Result<OwnershipIndex> LoadOwnership(const Member& m, const std::string& root,
                                     const std::string& kit);

// How an index is checked and written. The family's members and OMP keep
// the same document and differ only in these.
struct IndexRules {
  std::string prefix;            // "<id>: ", before every refusal
  bool lowerCaseHashes = false;  // OpenCode and OMP: 0-9 and a-f only
  bool sectionHashes = false;    // OpenCode and OMP: "section_sha256" on "agents_md" claims
  bool rulesBlocks = false;      // DSH: class "rules_block" and its "separator"
  bool emptyClaimsNull = false;  // OMP: an index without claims is written "claims": null
};
IndexRules RulesOf(const Member& m);

// Checks one claim of kit's index, cleaning its path; seen holds the
// paths and hashes of the claims before it.
Error CheckClaim(const IndexRules& r, OwnershipClaim& c, const std::string& kit,
                 std::map<std::string, std::string>& seen);

// The document bytes of an index (claims sorted by path).
std::string EncodeOwnership(OwnershipIndex& index);
// The document bytes of an index under r, its claims in the order given.
std::string EncodeOwnership(const IndexRules& r, const OwnershipIndex& index);

// Sorts the claims by path and writes the index as a lifecycle file.
Error SaveOwnership(const ctx::Context& ctx, const Member& m, const std::string& root,
                    OwnershipIndex& index);

using ClaimTable = std::map<std::string, OwnershipClaim>;

// Cleaned path to claim; a later claim for a path replaces an earlier one.
ClaimTable ClaimMap(const OwnershipIndex& index);

// The claims of the other kits beside a lifecycle root.
struct SiblingClaims {
  // OpenCode: sibling kit id to its claim table.
  std::map<std::string, ClaimTable> byKit;
  // Grok Build and DSH: cleaned path to hash to claim.
  std::map<std::string, std::map<std::string, OwnershipClaim>> byPath;

  // OpenCode: some sibling has a settled claim on path with this hash.
  bool Has(const std::string& path, const std::string& hash) const;
  // Grok Build and DSH: some sibling claim is entered under path and hash.
  const OwnershipClaim* Lookup(const std::string& path, const std::string& hash) const;
  // Grok Build and DSH: that entry is a recovering entry.
  bool Recovering(const std::string& path, const std::string& hash) const;
};

Result<SiblingClaims> LoadSiblingClaims(const Member& m, const std::string& root);

// Grok Build's and DSH's hash test: 64 hexadecimal digits of either case.
bool ValidSHA256(const std::string& s);

// Replaces the claim with the same cleaned path, or appends.
void SetOwnershipClaim(OwnershipIndex& index, const OwnershipClaim& claim);
// The claim of index for the cleaned path, or nullptr.
const OwnershipClaim* FindClaim(const OwnershipIndex& index, const std::string& path);

// The state of one emission's write policy.
struct WritePolicy {
  Member member;
  framework::EmitRequest req;
  std::string lifecycle;
  ClaimTable prior;
  SiblingClaims siblings;
  OwnershipIndex receipt;
  OwnershipIndex next;
  std::vector<std::string> warnings;
  std::vector<std::string> notices;
  std::vector<std::string> preserved;
  std::vector<std::string> written;
  std::vector<std::string> native;
  std::set<std::string> released;
  int writeCount = 0;

  const std::string& KitName() const;
  // Adds the cleaned path to preserved and the message to warnings.
  void Preserve(const std::string& path, std::string warning);
  // Merges a claim into receipt and saves it: the pending record before a
  // write. (OpenCode's stageReceipt, Grok Build's and DSH's persistReceipt.)
  Error StageReceipt(const ctx::Context& ctx, const OwnershipClaim& claim);
  // The two halves of StageReceipt, for a group of writes: the claim
  // replaces receipt's claim for its path or is appended; the save writes
  // receipt as the kit's index.
  void MergeIntoReceipt(const OwnershipClaim& claim);
  Error SaveReceipt(const ctx::Context& ctx);
  // The receipt's claim for a cleaned path, or nullptr.
  OwnershipClaim* ReceiptClaim(const std::string& path);
  // Where each path's first claim sits in receipt.claims, for a list of
  // receiptAtSize claims; rebuilt when the list changed otherwise.
  static constexpr size_t kUnindexed = static_cast<size_t>(-1);
  std::unordered_map<std::string, size_t> receiptAt;
  size_t receiptAtSize = kUnindexed;
  // Settles the receipt's claim for the path in memory.
  void SettleInReceipt(const OwnershipClaim& claim);
};

// --- The ownership decision of one write, shared by the family and OMP. ---

// The kit's earlier claim on a path as the decision reads it.
struct PriorState {
  bool pending = false;
  std::string_view sha256;
  std::string_view previousSHA256;
  bool previousOwned = false;
};

// What one write meets and may do.
struct OwnedFacts {
  std::optional<PriorState> prior;  // none: the kit never claimed the path
  bool exists = false;
  std::string_view current;  // the hash of the bytes there, when exists
  std::string_view wanted;   // the hash of the bytes to land; may be empty for a new file
  // The kit's own section of a file others write too (an AGENTS.md block):
  // it always lands.
  bool sharedSection = false;
  bool siblingHeld = false;  // a sibling kit claims the bytes there
  // The sibling's own write over it was interrupted (Grok Build and DSH
  // look; OpenCode and OMP do not).
  bool siblingRecovering = false;
  bool authorized = false;  // --force with the snapshot's authorisation
  // The bytes there differ from the kit's settled claim only in fields the
  // user may change (OMP's agent models): they count as the kit's own.
  bool ownedDespiteDrift = false;
};

enum class OwnedOutcome {
  kLand,                // the write lands over a pending claim
  kIdentical,           // the bytes are there already and the kit may claim them
  kIdenticalUnowned,    // preserved: identical bytes establish no ownership
  kSiblingKept,         // preserved for a sibling kit
  kDeferred,            // left to the sibling kit that owns it: a notice
  kInterruptedUnowned,  // preserved: an interrupted --force write never replaced it
  kUnowned,             // preserved: not the kit's
  kModified,            // preserved: changed since the kit wrote it
  kRecoveryGone,        // preserved: the interrupted write's pre-image is gone
};

struct OwnedDecision {
  OwnedOutcome outcome = OwnedOutcome::kLand;
  // The path is let go: the stale sweep leaves it alone.
  bool released = false;
  // The next index keeps the kit's earlier claim on the path.
  bool keepPrior = false;
  // kLand: the pending claim's recovery state.
  std::string previousSHA256;
  bool previousOwned = false;
};

// The decision table of one write, first match wins.
OwnedDecision DecideOwned(const OwnedFacts& f);

// How a member words one of the decisions; the rest is worded alike,
// after the member's prefix.
struct StageWording {
  // After "<member>: preserving ", for a file an interrupted --force write
  // never replaced: "{kind} {rel}" are put in.
  std::string interruptedUnowned =
      "unowned {kind} {rel}; an interrupted --force write did not "
      "land and snapshot-authorized --force is required";
};

// The warning (the notice, for kDeferred) of a decision that keeps the
// path; qrel is the quoted path the member names.
std::string OwnedMessage(OwnedOutcome outcome, const std::string& prefix, const std::string& kind,
                         const std::string& qrel, const StageWording& wording = {});

// What one write meets: the kit's earlier claim on the path, what the path
// holds now, and whether a sibling kit claims those bytes.
struct OwnedLook {
  const OwnershipClaim* prior = nullptr;  // none: the kit never claimed it
  bool exists = false;
  std::string current;  // the hash of the bytes there, when exists
  bool siblingHeld = false;
  // The sibling's own write over it was interrupted (Grok Build and DSH
  // look; OpenCode does not).
  bool siblingRecovering = false;
};

// Decides whether claim (the kit's claim on the bytes to land) may land
// over what look saw. A shared section (OpenCode's AGENTS.md block, which
// the kit owns inside a file others write too) always lands. True: the
// write lands, and *pending is the claim its receipt records before the
// write. False: the path was kept, deferred to a sibling, or its identical
// bytes settled without a write; wp records which (preserved, warnings,
// notices, the next index, released paths).
bool StageOwned(WritePolicy& wp, const OwnershipClaim& claim, const OwnedLook& look,
                const std::string& kind, const std::string& rel, bool sharedSection,
                const StageWording& wording, OwnershipClaim* pending);

// Checks a Grok Build or DSH claim path that must be a native path:
// absolute, inside the native root, no link from the base directory down.
//   "indexed native path %q escapes %q", "indexed native path %q is unsafe: %w"
Error ValidateIndexedNativePath(const std::string& nativeRoot, const std::string& base,
                                const std::string& path);

// Extra check of a DSH "rules_block" claim at policy creation; empty: none.
using ClaimPathCheck = std::function<Error(const OwnershipClaim&)>;

// Loads the kit's index and its siblings' claims. Grok Build and DSH also
// check every own claim and every sibling native claim.
Result<WritePolicy> NewWritePolicy(const Member& m, const std::string& lifecycle,
                                   const std::string& base, const std::string& nativeRoot,
                                   const framework::EmitRequest& req,
                                   const ClaimPathCheck& rulesBlockCheck = {});

// --- Native ownership indexes. ---

// ".zolvane/native-skill-paths.json" and ".zolvane/native-skill-hashes.json"
// under the lifecycle root, from the settled native claims of index
// (OpenCode leaves out "agents_md"). Returns the two paths written.
Result<std::vector<std::string>> WriteNativeOwnershipIndexes(const ctx::Context& ctx,
                                                             const Member& m,
                                                             const std::string& root,
                                                             const OwnershipIndex& index);

// Whether path is a regular file (not a link) whose bytes hash to hash.
Result<bool> RegularFileHasHash(const std::string& path, const std::string& hash);

// The first claimed file of the kit that is still live, or "". OpenCode
// skips "agents_md" claims, DSH "rules_block" claims.
Result<std::string> LiveOwnedFile(const Member& m, const std::string& root, const std::string& kit);

}  // namespace zv::writefamily
