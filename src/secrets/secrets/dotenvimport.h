// Bringing dotenv text into the secrets store: one input (a file or what a
// caller read), or every dotenv file of a project folder as one plan. Each
// key becomes a ref of the same name; refusals of single keys are skips
// with a fixed reason, never errors, and no reason or record holds a value.
#pragma once

#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/dotenv/dotenv.h"
#include "platform/fsutil/file.h"

namespace zv::secrets {

// The grammar is the shared dotenv reader's; the import speaks of its entries.
using dotenv::DotenvEntry;
using dotenv::DotenvResult;
using dotenv::DotenvSkip;
using dotenv::kMaxDotenvLine;
using dotenv::ParseDotenv;

class Store;

// "secrets: import input is over the 1 MiB limit"
const Error& ErrImportTooLarge();
// "secrets: too many dotenv files under one directory"
const Error& ErrTooManyDotenv();
// "secrets: dotenv file"
const Error& ErrDotenvFile();

inline constexpr size_t kMaxImportBytes = 1048576;
inline constexpr size_t kMaxProjectDotenvFiles = 64;

// The reader form of the grammar: the open file read to its end.
Result<DotenvResult> ParseDotenvFile(fsutil::File& in);

// The fixed text that explains a store refusal of one key.
std::string ImportSkipReason(const Error& err);

struct ImportedRef {
  std::string Key;
  int Line = 0;
};
struct ImportSkip {
  int Line = 0;
  std::string Key, Reason;
};
struct ImportResult {
  std::vector<ImportedRef> Imported;
  std::vector<ImportSkip> Skipped;  // parser skips in line order, then store refusals
  std::vector<std::string> WouldReplace;
  bool DryRun = false;
};

// Imports one dotenv input of at most 1 MiB; an error means nothing was
// imported.
Result<ImportResult> ImportEnv(const ctx::Context& ctx, Store& store, fsutil::File& in, const std::string& creator,
                               bool overwrite, bool dry_run, bool no_hint);

struct DiscoveredDotenv {
  std::string Path, RelPath, Environment, Project;
  fsutil::FileInfo info;  // as discovery saw it, to notice a swap before reading
};
struct IgnoredDotenv {
  std::string RelPath, Reason;
};
struct DotenvDiscovery {
  std::string Root;
  std::vector<DiscoveredDotenv> Files;
  std::vector<IgnoredDotenv> Ignored;
};
// The dotenv files up to three folders below root, not following links,
// passing over hidden and dependency folders and listing the files set
// aside with their reasons; both lists sorted by relative path.
Result<DotenvDiscovery> DiscoverDotenvFiles(const std::string& root);

// Parses a discovered file, refusing one that is no longer the file
// discovery saw (replaced, or swapped for a link) or that grew past 1 MiB.
Result<DotenvResult> ReadDiscoveredDotenv(const DiscoveredDotenv& d);

struct ProjectImportFile {
  std::string RelPath, Environment, Project;
  int Keys = 0;
};
struct ProjectImportItem {
  std::string Ref, File;
  int Line = 0;
  std::string Action;  // "import", "replace" or "skip"
  std::string Reason;
};
struct ProjectImport {
  std::string Root;
  std::vector<ProjectImportFile> Files;
  std::vector<IgnoredDotenv> Ignored;
  std::vector<ProjectImportItem> Items;
  bool DryRun = false;
};

// Refuses a project name that cannot be recorded in a profile.
Error ValidateProjectName(const std::string& name);

// Plans every key of the project's dotenv files and, unless dry_run,
// writes them with the file as their source and a profile from the file
// name and folder (or `project`). A key defined twice anywhere is skipped
// everywhere. An error means nothing was written.
Result<ProjectImport> ImportDotenvProject(const ctx::Context& ctx, Store& store, const std::string& root,
                                          const std::string& creator, bool overwrite, bool dry_run,
                                          const std::string& project, bool no_hint);

}  // namespace zv::secrets
