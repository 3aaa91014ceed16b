/*
 * Decides whether CODEX_HOME names a real account folder whose managed entries link into ~/.codex,
 * and if so moves the process over to ~/.codex. Classification only looks; the retarget step acts
 * on its answer by changing the environment, and settling turns the switch into a notice. Since
 * the environment carries the result, the switch has to come before other code reads CODEX_HOME.
 * Where no switch took place, the refusal functions use the same link test to stop a global kit
 * export from writing through a linked agents folder, and quote the classification's reason.
 */
#include "adapters/codex/retarget.h"

#include <limits.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "adapters/codex/emitscope.h"
#include "adapters/codex/skills.h"
#include "adapters/framework/abspath.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/winnames.h"

namespace zv::codex {
namespace {

constexpr const char* kNoRetarget = "ZOLVANE_CODEX_NO_RETARGET";
constexpr const char* kRetargetedFrom = "ZOLVANE_CODEX_HOME_RETARGETED_FROM";
constexpr const char* kOrcaMarker = ".orca-managed-home";

Result<std::string> UserHome() {
  std::string home = env::Trimmed("HOME");
  if (home.empty()) return Error::New("$HOME is not defined");
  return home;
}

Result<std::string> Realpath(const std::string& p) {
  // With a null buffer realpath allocates the result itself, so it is copied and then freed. A
  // path that does not exist is an error.
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return Errorf("{}: {}", p, std::strerror(errno));
  std::string out(r);
  ::free(r);
  return out;
}

// Where a link points: a relative target is taken against the link's
// folder; further links are followed when they can be.
Result<std::string> LinkTarget(const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return Errorf("readlink {}: {}", link, std::strerror(errno));
  // readlink adds no terminating null, so the returned length bounds the string.
  std::string target(buf, static_cast<size_t>(n));
  // For a link /a/x holding ../b/x, Dir gives /a and the join names /b/x. Left as it is, the
  // target would be taken against the working directory.
  if (!pathx::IsAbs(target)) target = pathx::Join({pathx::Dir(link), target});
  auto abs = framework::AbsPath(target);
  if (!abs.ok()) return abs.error();
  // A dangling link has no real path; its cleaned absolute target can still be compared by name.
  if (auto resolved = Realpath(*abs); resolved.ok()) return *resolved;
  return pathx::Clean(*abs);
}

// A path that cannot be examined matches nothing, so two missing paths are not the same file.
bool SameFileAt(const std::string& a, const std::string& b) {
  auto ia = fsutil::Stat(a);
  auto ib = fsutil::Stat(b);
  return ia.ok() && ib.ok() && fsutil::SameFile(*ia, *ib);
}

// Whether the account home's entry is a link to the canonical home's entry
// of the same name; a missing entry answers missing_allowed.
bool LinksToCanonicalEntry(const std::string& account, const std::string& canonical,
                           const std::string& entry, bool missing_allowed) {
  const std::string path = pathx::Join({account, entry});
  struct stat st;
  // Only a plain absence can be allowed. Another lstat failure, such as denied access, counts as
  // not linked even for an optional entry.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT && missing_allowed;
  if (!S_ISLNK(st.st_mode)) return false;
  auto target = LinkTarget(path);
  if (!target.ok()) return false;
  return IsCodexCanonicalDirTarget(path, *target, pathx::Join({canonical, entry}));
}

// Lstat looks at the entry itself, so a link to a folder answers false.
bool IsRealDir(const std::string& path) {
  auto info = fsutil::Lstat(path);
  return info.ok() && info->IsDir();
}

struct Entry {
  const char* name;
  bool required;
};
// The managed entries of an account home. `agents` must link into the
// canonical home; the others may be absent, but an entry that is real or
// links elsewhere would go stale when only the canonical home is written.
constexpr Entry kEntries[] = {{"agents", true}, {"hooks", false}, {"AGENTS.md", false}};

}  // namespace

// Other text, the empty string included, is false, so an unset variable leaves its option off.
bool EnvTrue(std::string_view value) {
  const std::string v = strutil::ToLower(strutil::TrimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string CodexWrapperName(const std::string& account_home) {
  // The marker must itself be a regular file; a folder or a link of that name does not count.
  auto info = fsutil::Lstat(pathx::Join({account_home, kOrcaMarker}));
  return info.ok() && info->IsRegular() ? "orca" : "";
}

std::string ResolveDefaultCodexHome() {
  auto home = UserHome();
  if (!home.ok()) return pathx::Join({"~", ".codex"});
  auto abs = framework::AbsPath(pathx::Join({*home, ".codex"}));
  return abs.ok() ? *abs : pathx::Clean(pathx::Join({*home, ".codex"}));
}

Result<std::string> ResolveCanonicalUserCodexHome() {
  auto home = UserHome();
  if (!home.ok()) return home.error();
  auto resolved = Realpath(*home);
  if (!resolved.ok()) return Errorf("resolve user home {}: {}", *home, resolved.error());
  auto abs = framework::AbsPath(*resolved);
  if (!abs.ok()) return Errorf("resolve absolute user home {}: {}", *resolved, abs.error());
  // Only the user home has its links resolved. The .codex element is added afterwards, so a link
  // in its place stays visible to the real-folder check in ClassifyLinkedAccountHome.
  return pathx::Join({pathx::Clean(*abs), ".codex"});
}

std::string DisplayHomePath(const std::string& path) {
  auto home = UserHome();
  if (!home.ok()) return path;
  const std::string h = pathx::Clean(*home);
  auto rel = pathx::Rel(h, path);
  // With HOME /home/u, /home/u/.codex becomes ~/.codex. /home/v is ../v from there and stays as
  // given, and so does /home/u itself, whose relative path is a single dot.
  if (!rel.ok() || *rel == "." || *rel == ".." || strutil::HasPrefix(*rel, "../")) return path;
  return pathx::Join({"~", *rel});
}

std::string HomeRetarget::Notice() const {
  const std::string to = DisplayHomePath(To);
  if (Wrapper == "orca")
    return fmt::format(
        "codex: CODEX_HOME is an Orca-managed account home linked to {}, so this run uses {} "
        "instead; Orca rebuilds the account home's config.toml and hooks.json from it, so start "
        "a new Codex session in Orca if the running one does not show the change ({}=1 restores "
        "the old stop-before-write behaviour).",
        to, to, kNoRetarget);
  return fmt::format(
      "codex: CODEX_HOME {} is an account home whose managed directories link to {}, so this run "
      "uses {} instead ({}=1 restores the old stop-before-write behaviour).",
      From, to, to, kNoRetarget);
}

std::map<std::string, std::string> HomeRetarget::Details() const {
  std::map<std::string, std::string> d = {
      {"from", From}, {"effective_home", To}, {"reason", Reason}};
  if (!Wrapper.empty()) d["wrapper"] = Wrapper;
  return d;
}

Classification ClassifyLinkedAccountHome(const std::string& raw) {
  const std::string path = pathx::Clean(raw);
  auto canonical = ResolveCanonicalUserCodexHome();
  if (!canonical.ok()) return {std::nullopt, "the canonical Codex home ~/.codex could not be resolved"};
  // File identity recognises the canonical home under another spelling or through a link. When
  // that finds no match, the cleaned paths are compared, which still recognises a ~/.codex that
  // does not exist yet.
  bool is_canonical = SameFileAt(path, *canonical);
  if (!is_canonical) {
    auto resolved = Realpath(path);
    is_canonical = pathx::Clean(resolved.ok() ? *resolved : path) == *canonical;
  }
  if (is_canonical) return {std::nullopt, "CODEX_HOME is already the canonical Codex home"};
  if (!IsRealDir(path))
    return {std::nullopt, "CODEX_HOME is itself a link rather than a real account home directory"};
  if (!IsRealDir(*canonical))
    return {std::nullopt,
            "~/.codex is itself a link, and Zolvane switches only to a real canonical home "
            "directory"};
  // The first entry that fails gives the reason. With agents linked, hooks absent and AGENTS.md a
  // plain file, the first two pass and the third is reported as left stale.
  for (const Entry& e : kEntries) {
    if (LinksToCanonicalEntry(path, *canonical, e.name, !e.required)) continue;
    if (e.required)
      return {std::nullopt,
              std::string(e.name) + " in CODEX_HOME does not link to the same directory in ~/.codex"};
    return {std::nullopt, std::string(e.name) +
                              " in CODEX_HOME is a real entry or links outside ~/.codex, and "
                              "writing only ~/.codex would leave it stale"};
  }
  HomeRetarget r{path, ResolveDefaultCodexHome(), "linked_account_home", CodexWrapperName(path)};
  return {std::move(r), ""};
}

std::optional<HomeRetarget> RetargetLinkedAccountHome() {
  if (EnvTrue(env::Trimmed(kNoRetarget))) return std::nullopt;
  const std::string codex_home = env::CodexHomeOverride();
  if (codex_home.empty()) {
    // A parent run already switched; its children keep reporting it.
    const std::string from = env::Trimmed(kRetargetedFrom);
    if (from.empty()) return std::nullopt;
    // The recorded home is taken at its word and not classified again; only the wrapper marker is
    // looked up anew.
    return HomeRetarget{from, ResolveDefaultCodexHome(), "linked_account_home",
                        CodexWrapperName(from)};
  }
  auto abs = framework::AbsPath(codex_home);
  Classification c = ClassifyLinkedAccountHome(abs.ok() ? *abs : pathx::Clean(codex_home));
  if (!c.Retarget) return std::nullopt;
  // Removing CODEX_HOME makes later lookups fall back to the default home, and the record keeps
  // where the run came from. A second call then finds CODEX_HOME empty and reports the same switch
  // from the record.
  if (::unsetenv("CODEX_HOME") != 0) return std::nullopt;
  if (::setenv(kRetargetedFrom, c.Retarget->From.c_str(), 1) != 0) return std::nullopt;
  return c.Retarget;
}

std::optional<framework::HomeSettle> SettleHomeForRun() {
  std::optional<HomeRetarget> r = RetargetLinkedAccountHome();
  if (!r) return std::nullopt;
  return framework::HomeSettle{"codex_home_retargeted", r->Notice(), r->Details()};
}

Result<std::string> ResolveCodexDirLinkTarget(const std::string& link) { return LinkTarget(link); }

bool IsCodexCanonicalDirTarget(const std::string& link, const std::string& target,
                               const std::string& canonical) {
  // Comparing names also works when the target does not exist. The file comparison covers a target
  // spelled differently, and needs both paths to exist.
  if (fsutil::EqualFoldWindowsName(target, canonical)) return true;
  return SameFileAt(link, canonical);
}

std::string LinkedAccountHomeNoRetargetReason(const std::string& account_home) {
  // The opt-out is tested first, so it is the reason given even for a home that would not qualify.
  // The reasons carry no full stop because callers set them inside a longer sentence.
  if (EnvTrue(env::Trimmed(kNoRetarget)))
    return std::string(kNoRetarget) + " is set, so the automatic switch to the canonical home is off";
  Classification c = ClassifyLinkedAccountHome(account_home);
  if (c.Retarget) return "";
  return "it was not switched to the canonical home automatically because " + c.Reason;
}

std::string CodexCanonicalHomeCommand(const std::string&, const std::string& command) {
  // The home argument is not used: the command spells the home as ~/.codex, which the shell
  // expands. A blank command yields empty text, which tells NextStep to word its advice without
  // one.
  const std::string c(strutil::TrimSpace(command));
  if (c.empty()) return "";
  return "CODEX_HOME=~/.codex " + c;
}

namespace {
std::string NextStep(const LinkedCanonicalCodexDirError& e) {
  const std::string cmd = CodexCanonicalHomeCommand(e.CanonicalHome, e.Rerun);
  if (!cmd.empty())
    return fmt::format("run `{}` to write into {}, which this link points to", cmd,
                       e.CanonicalHome);
  return fmt::format(
      "rerun the same zv command with CODEX_HOME set to {}, which this link points to",
      e.CanonicalHome);
}
}  // namespace

std::string LinkedCanonicalCodexDirError::Message() const {
  return fmt::format(
      "codex emitter: {} is a link to {} in the canonical Codex home {}, and Zolvane does not "
      "write through a linked managed directory, so it stopped before writing anything into the "
      "Codex home{}; {}",
      Path, Target, CanonicalHome, NoRetarget.empty() ? "" : " (" + NoRetarget + ")",
      NextStep(*this));
}

std::string LinkedCanonicalCodexDirError::PublicHint() const {
  std::string s = NextStep(*this);
  // NextStep starts in lower case because Message puts it after a semicolon; here it opens a
  // sentence. The cast is needed because toupper is undefined for negative char values.
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s + ".";
}

std::string LinkedCanonicalCodexDirError::RemediationCommand() const {
  return CodexCanonicalHomeCommand(CanonicalHome, Rerun);
}

std::string LinkedCanonicalCodexDirError::CommandFor(const std::string& command) const {
  return CodexCanonicalHomeCommand(CanonicalHome, command);
}

Error NewLinkedCanonicalCodexDirError(LinkedCanonicalCodexDirError e) {
  // Both texts are built before the payload is moved from. The error's message is fixed here, so
  // setting Rerun on a copy of the payload later does not change it.
  std::string msg = e.Message();
  std::string hint = e.PublicHint();
  return Error::Typed(std::move(msg), std::move(e)).WithPublicHint(std::move(hint));
}

Status RefuseCanonicalLinkedCodexDir(const std::string& path, const std::string& entry) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // Nothing exists at this path, so there is no link to write through.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Errorf("codex emitter: inspect managed directory {}: {}", path,
                  fsutil::NewPathError("lstat", path, fsutil::Errno(errno)));
  }
  if (!S_ISLNK(st.st_mode)) return {};
  auto canonical = ResolveCanonicalUserCodexHome();
  if (!canonical.ok()) return {};
  auto target = LinkTarget(path);
  if (!target.ok()) return {};
  const std::string want = pathx::Join({*canonical, entry});
  // Only a link shown to lead to the canonical entry of the same name is refused; a link to
  // somewhere else passes.
  if (!IsCodexCanonicalDirTarget(path, *target, want)) return {};
  LinkedCanonicalCodexDirError e;
  e.Path = path;
  e.Target = want;
  e.CanonicalHome = *canonical;
  // The folder holding the entry is the account home, which is classified to say why no switch
  // happened.
  e.NoRetarget = LinkedAccountHomeNoRetargetReason(pathx::Dir(path));
  return NewLinkedCanonicalCodexDirError(std::move(e));
}

Status RefuseCanonicalLinkedCodexDirs(const framework::EmitRequest& req) {
  if (!req.Global || req.SkipActivation || req.Destination == runtimeinfo::Destination::kBuild)
    return {};
  ZV_ASSIGN_OR_RETURN(std::string home, ResolveCodexHome());
  auto abs = framework::AbsPath(home);
  if (!abs.ok()) return Errorf("codex emitter: resolve Codex home {}: {}", home, abs.error());
  // The managed folders a kit export writes into: the agents folder.
  if (!req.Kit) return {};
  bool writes = false;
  // An entry with an empty path does not count as a write, so a kit without agent files passes
  // even when the agents folder is linked.
  for (const EntryItem& e : ExportEntries(req, "agents"))
    if (!e.Path.empty()) writes = true;
  if (!writes) return {};
  return RefuseCanonicalLinkedCodexDir(pathx::Join({pathx::Clean(*abs), "agents"}), "agents");
}

}  // namespace zv::codex
