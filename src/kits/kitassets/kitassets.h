// What the asset groups (skills, agents, slash commands) share: the
// "<kit>/<asset>" reference with its short kit aliases, the sentinels an
// asset service reports through, the exit codes they map to, the result
// records of install and remove, the list row, the service contracts the
// generic asset commands call, and the file side of the single-file groups
// (agents, slash commands).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::kitassets {

struct Ref {
  std::string Kit;
  std::string Asset;
  // "<kit>/<asset>".
  std::string String() const { return Kit + "/" + Asset; }
  bool operator==(const Ref&) const = default;
};

// "invalid asset ref: expected <kit>/<asset> with [a-z0-9._-] segments" (exit 2).
const Error& ErrInvalidRef();
// "asset not found" (exit 5).
const Error& ErrNotFound();
// "asset already installed" (exit 6).
const Error& ErrAlreadyInstalled();

// A short kit alias before the first ":" ("zvt:planner") expanded to its
// kit; any other text unchanged.
std::string NormaliseShortRef(std::string_view text);
// Two trimmed segments of [a-z0-9][a-z0-9._-]*; refusals wrap ErrInvalidRef.
Result<Ref> ParseRef(std::string_view text);
// One segment by the rule ParseRef applies.
bool ValidSegment(std::string_view segment);

// 2, 5 or 6 for the sentinels, 1 for anything else.
int ExitCodeForError(const Error& err);
// The failure every asset command returns: the cause with its exit code
// ("exit <n>" when there is no cause).
Error CommandError(int code, const Error& cause);

struct Filter {
  std::string Kit;  // empty: every kit
  std::vector<std::string> Tags;
};

struct InstallOptions {
  bool Force = false;
  bool Yes = false;
};

struct InstallReport {
  int FilesWritten = 0;
  bool EnvInstalled = false;
  // Where the copy went and, when no runtime loads it from there by
  // itself, what does load it; "" when nothing needs saying.
  std::string Path;
  std::string NotLoaded;
};

struct RemoveResult {
  kitassets::Ref Ref;
  bool NotInstalled = false;
};

struct AssetRow {
  std::string Name;
  std::string Description;
  std::string Source;
  std::string Status;
};

// The wording of one group's five commands.
struct CommandSpec {
  std::string AssetSingular;  // "skill"
  std::string AssetArticle;   // "a"
  std::string AssetPlural;    // "skills"
  std::string JSONKey;        // the list member and the table title
  std::string ExampleRef;     // "torvik/<asset>"
  std::string SearchTerm;     // "browser"
};

// The operations the five commands call, one contract each.
template <typename T>
class Lister {
 public:
  virtual ~Lister() = default;
  virtual Result<std::vector<T>> List(const ctx::Context& ctx, const Filter& filter) = 0;
};
template <typename T>
class Shower {
 public:
  virtual ~Shower() = default;
  virtual Result<T> Show(const ctx::Context& ctx, const Ref& ref) = 0;
};
template <typename T>
class Installer {
 public:
  virtual ~Installer() = default;
  virtual Result<std::pair<T, InstallReport>> Install(const ctx::Context& ctx, const Ref& ref,
                                                      const InstallOptions& opts) = 0;
};
class Remover {
 public:
  virtual ~Remover() = default;
  virtual Result<RemoveResult> Remove(const ctx::Context& ctx, const Ref& ref) = 0;
};
template <typename T>
class Searcher {
 public:
  virtual ~Searcher() = default;
  virtual Result<std::vector<T>> Search(const ctx::Context& ctx, std::string_view query) = 0;
};

// All five.
template <typename T>
class Service : public Lister<T>,
                public Shower<T>,
                public Installer<T>,
                public Remover,
                public Searcher<T> {};

// The service of a group whose real one could not be built: every
// operation fails with the construction error, so the group still lists
// its commands and each fails when it runs.
template <typename T>
class UnavailableService : public Service<T> {
 public:
  explicit UnavailableService(Error err) : err_(std::move(err)) {}
  Result<std::vector<T>> List(const ctx::Context&, const Filter&) override { return err_; }
  Result<T> Show(const ctx::Context&, const Ref&) override { return err_; }
  Result<std::pair<T, InstallReport>> Install(const ctx::Context&, const Ref&,
                                              const InstallOptions&) override {
    return err_;
  }
  Result<RemoveResult> Remove(const ctx::Context&, const Ref&) override { return err_; }
  Result<std::vector<T>> Search(const ctx::Context&, std::string_view) override { return err_; }
  const Error& Err() const { return err_; }

 private:
  Error err_;
};

// The file side of the single-file asset groups (agents, slash commands):
// kit folders found under a root, the bounded front-matter read, and the
// install and remove of one copy into an install root that Claude Code and
// plugin delivery share with us.
//
// The copy is written the way every shared-tree write is: the folders from
// the install root down are opened without following a link, the new bytes
// go to a temporary beside the destination and are renamed over it, so a
// failure leaves the previous copy whole and a planted link never sends a
// write elsewhere. Remove deletes only a copy whose bytes still equal the
// kit's, so a file the user edited, or one another tool put there, stays.
// Plugin folders named "zv-<kit>" belong to plugin delivery and are never
// touched.
// Where a file asset group reads its kits (ZOLVANE_KITS_DIR, else ./kits)
// and installs copies (ZOLVANE_PLUGIN_DIR, else the plugins folder of the
// Claude home, which a set plugin folder does not need).
struct AssetRoots {
  std::string KitsDir;
  std::string InstallRoot;
};
// "<group>: cannot determine home directory: <cause>".
Result<AssetRoots> AssetRootsFromEnv(std::string_view group);

// Front matter is read from at most this many leading bytes of a file.
inline constexpr size_t kFrontmatterLimit = 65536;

// The names of the real folders (links not taken) directly under root, in
// listing order. A missing root is an empty list; any other failure comes
// back as the listing's error.
Result<std::vector<std::string>> KitFolders(const std::string& root);

// The first kFrontmatterLimit bytes of a file; an error when it can't be read.
Result<std::string> ReadHead(const std::string& path);

// The YAML block of head: after a "---" opening line up to the first line
// feed followed by "---"; nullopt without an opening or a closing mark.
std::optional<std::string_view> FrontmatterBlock(std::string_view head);

// Where one asset lives: <KitsDir>/<Kit>/<Kind>/<SourceRel> in the kits
// tree and <InstallRoot>/<Kit>/<Kind>/<Leaf> once installed.
struct CopyPlace {
  std::string KitsDir;
  std::string InstallRoot;
  std::string Kit;
  std::string Kind;       // "agents", "commands"
  std::string SourceRel;  // forward slashes; "" when the kit has no copy
  std::string Leaf;       // "<name>.md"
  std::string Prefix;     // message prefix: "agents", "commands"

  std::string SourcePath() const;
  std::string DestPath() const;
};

// The report of one copy written: its path, and that no runtime loads a
// file from the install root by itself (the root holds no plugin the
// runtimes know of); the kit's install is what registers it with each.
InstallReport CopyReport(const CopyPlace& place, std::string_view singular);

// What is at the destination.
enum class DestState { Absent, File, Folder, Link };  // NOLINT(readability-identifier-naming)
DestState LookAtDest(const CopyPlace& place);

// Reads the kit's copy without following a link anywhere below the kits
// folder. A missing source or a folder there is nullopt; a linked source or
// one that is not a regular file is refused by name.
Result<std::optional<std::string>> ReadSource(const CopyPlace& place);

// Writes bytes as the installed copy: refuses a "zv-" kit, a link or a
// non-folder on the way from the install root, and a link or folder at the
// destination; then replaces the destination atomically (mode 0600). force
// false and an existing destination is ErrAlreadyInstalled.
Error WriteCopy(const CopyPlace& place, std::string_view bytes, bool force);

// Deletes the installed copy. Returns true when there was none (missing, or
// a folder there). Refuses a "zv-" kit, a link on the way or at the
// destination, and a copy whose bytes differ from the kit's or whose kit
// copy is gone.
Result<bool> RemoveCopy(const CopyPlace& place);

// Case-insensitive: every wanted tag is among have (an empty wanted list
// keeps everything).
bool HasEveryTag(const std::vector<std::string>& have, const std::vector<std::string>& wanted);

// The summary line both groups give: "%-40s %-10s %s" with the reference,
// the state and the description cut to 57 bytes and "..." past 60.
std::string AssetSummaryLine(const std::string& ref, bool installed,
                             const std::string& description);

}  // namespace zv::kitassets
