// What the asset command groups (skills, agents, slash commands) share: the
// "<kit>/<asset>" reference with its short kit aliases, the sentinels an
// asset service reports through, the exit codes they map to, the result
// records of install and remove, the list row, and the service contracts
// the generic commands (builders.h) call.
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

}  // namespace zv::kitassets
