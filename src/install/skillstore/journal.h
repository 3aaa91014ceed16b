// The store transaction journal: its document, the strict decoder and the
// encoder that keeps members this version does not know.
//
// Every store transaction writes its journal before it creates a root,
// publishes a tree, changes a target file or removes a store entry, so a
// crash at any point can be rolled back ("open") or completed
// ("committed"). Decoding never repairs anything: any deviation makes the
// journal invalid, and recovery reports it rather than acting on it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::skillstore {

inline constexpr std::string_view kJournalSchema = "zolvane.skill-journal/v1";
inline constexpr std::string_view kJournalsDir = "state/journals";

// Members a record does not know, name to value, written back unchanged.
using Extras = std::map<std::string, json::Value>;

struct Register {
  std::string Root, ResolvedRoot, RootIdentity;
  Extras extra;
};
struct LockRef {
  std::string Root, RootIdentity, LockPath;
  std::optional<uint64_t> GenerationBefore;  // never null in a valid journal
  Extras extra;
};
struct CreatedRoot {
  std::string Anchor, AnchorIdentity;
  std::vector<std::string> Dirs;
  std::string RootIdentity;
  Extras extra;
};
struct CreatedDir {
  std::string Root, RootIdentity, Path;
  Extras extra;
};
struct Before {
  std::string Kind;  // "absent", "file" or "directory"
  std::string Sha256, Mode, Perm, Copy;
  Extras extra;
};
struct Entry {
  std::string Root, RootIdentity, Path, TempName;
  std::optional<Before> before;  // required in a valid journal
  std::string NewSha256;
  Extras extra;
};

struct Journal {
  std::string Schema{kJournalSchema};
  std::string TxID, State, Operation;
  std::vector<Register> Registers;
  std::vector<LockRef> Locks;
  std::vector<std::string> StoreEntries;
  std::vector<CreatedRoot> CreatedRoots;
  std::vector<CreatedDir> CreatedDirs;
  std::vector<Entry> Entries;
  std::vector<std::string> StoreRemovals;
  bool RecoveryRequired = false;
  Extras extra;
};

// Validates the journal against its own txid, then encodes it.
Result<std::string> EncodeJournal(const Journal& j);
// Decodes and validates; name is the file name without ".json".
Result<Journal> DecodeJournal(std::string_view data, std::string_view name);
// The validation rules, in order; the first failure is returned.
zv::Error ValidateJournal(const Journal& j, std::string_view name);

struct JournalTarget {
  std::string Root, RootIdentity, Path;
};
struct JournalStatus {
  std::string TxID, Operation, State;
  bool RecoveryRequired = false;
  std::vector<std::string> Paths;
  std::vector<JournalTarget> Targets;
  zv::Error Err;
  // The journal must be recovered by hand before legacy writes may touch
  // its targets.
  bool BlocksLegacyWrites() const { return !Err && RecoveryRequired && Operation != "gc"; }
};

}  // namespace zv::skillstore
