// The file primitives of the write-policy family: the OpenCode, Grok Build
// and DSH emitters write every native file and every record of their own
// through these.
//
// A member is its id and the few rules where the members differ, set by
// each member's own adapter (OpenCodeMember, GrokMember, DshMember). The
// digest, the normalisation, the native-destination rule and the observers
// behave alike in all members; the lifecycle-path rule, folder creation,
// the lifecycle write, the export lists and the ownership index follow the
// member's rules.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/framework/observer.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::writefamily {

// One member of the family. The defaults are the strict rules (Grok Build's);
// a member relaxes or adds to them.
struct Member {
  std::string ID;  // the runtime's id: names the member's records and messages

  // Lifecycle records: anchored (both paths absolute, no link from the
  // root's parent down, the record itself never a link, observer errors
  // wrapped with the member's prefix) or merely kept inside their root with
  // no link below it (observer errors passed as they are).
  bool AnchoredLifecycle = true;
  // Prior and sibling claims are checked before a write, and an unreadable
  // sibling index refuses it; otherwise an unreadable sibling is skipped.
  bool StrictClaims = true;
  // Export lists taken as written: bare strings allowed, names and paths
  // untrimmed, sorted by path alone, a derived name keeping its extension.
  bool VerbatimExports = false;
  // Ownership index: hashes in lower case only; section hashes kept.
  bool LowerCaseHashes = false;
  bool SectionHashes = false;
  // Claims of rules blocks in a shared rules file, which keep their order
  // in memory for position lookups and are not files of their own.
  bool RulesBlocks = false;
  // Claims of kind "agents_md" are sections of a shared file: neither in
  // the native skill indexes nor a file that proves an install live.
  bool AgentsMdSections = false;

  // "<id>: ", the prefix of everything but a driver refusal.
  std::string Prefix() const { return ID + ": "; }
  // "<id> emitter: ", the prefix of a driver refusal.
  std::string EmitterPrefix() const { return ID + " emitter: "; }
  // "<id>-ownership.json".
  std::string OwnershipFileName() const { return ID + "-ownership.json"; }
};

inline constexpr uint32_t kFileMode = 0600;
inline constexpr uint32_t kDirMode = 0750;
inline constexpr uint32_t kScriptMode = 0750;

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string HashBytes(std::string_view data);

// A NUL byte among the first 8000 bytes.
bool LooksBinary(std::string_view data);

// Kit content as it is hashed and written: binary content unchanged, text
// in NFC without invisible, bidirectional-control and tag characters and
// without invalid UTF-8. Line endings stay.
std::string NormalizeContent(std::string_view data);
// The same, keeping data's buffer when it needs no change.
std::string TakeNormalizedContent(std::string&& data);

// The cleaned join of root and rel, which must stay inside root and reach
// it from anchor through real folders only. rel may use "/" separators and
// is trimmed first. Refusals:
//   "<id>: invalid relative destination %q"
//   "<id>: destination %q escapes native root %q"
//   "<id>: unsafe native destination %q: %w"
Result<std::string> SafeDestination(const Member& m, const std::string& anchor,
                                    const std::string& root, std::string_view rel);

// Whether path may hold one of the member's own records under root.
// Not anchored: path inside root, no link below root (flag: a final link
// allowed). Anchored: both absolute, path inside root, no link from root's
// parent down, the path itself not a link (flag: a missing path allowed).
Error ValidateLifecyclePath(const Member& m, const std::string& root, const std::string& path,
                            bool flag);

// Makes dir (below root) with mode 0750, checking it before and after.
Error EnsureLifecycleDir(const Member& m, const std::string& root, const std::string& dir);

// Writes one record under root atomically, telling the context's observer
// before and after.
Error WriteLifecycleFile(const ctx::Context& ctx, const Member& m, const std::string& root,
                         const std::string& path, std::string_view data, uint32_t mode);

// --- Mutation observers. ---

// The framework's per-runtime observers (framework/observer.h), under the
// member's id.
using BeforeMutationFn = framework::BeforeWriteFn;
using AfterMutationFn = framework::AfterWriteFn;
using AfterRemovalFn = framework::AfterRemovalFn;
using MissingStaleFn = framework::MissingStaleFn;

// A context whose member m sees the given callbacks (each may be empty).
// Observers are per member: one installed for "opencode" is never called
// by "grok" or "dsh".
ctx::Context WithMutationObserver(const ctx::Context& parent, const Member& m,
                                  BeforeMutationFn before, AfterMutationFn after,
                                  AfterRemovalFn afterRemoval = {});
ctx::Context WithMissingStaleObserver(const ctx::Context& parent, const Member& m,
                                      MissingStaleFn fn);

// Call the matching callback with the cleaned path; no observer or no
// callback is success. Errors come back unchanged.
Error BeforeMutation(const ctx::Context& ctx, const Member& m, const std::string& path);
// Before a change of a file another runtime of the install may change too
// (a project's AGENTS.md): with what the change leaves (none for a removal).
Error BeforeSharedMutation(const ctx::Context& ctx, const Member& m, const std::string& path,
                           std::optional<std::string_view> data, uint32_t mode);
Error AfterMutation(const ctx::Context& ctx, const Member& m, const std::string& path,
                    std::string_view data, uint32_t mode);
Error AfterRemoval(const ctx::Context& ctx, const Member& m, const std::string& path);
void NoteMissingStale(const ctx::Context& ctx, const Member& m, const std::string& path);

}  // namespace zv::writefamily
