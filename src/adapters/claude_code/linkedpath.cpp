/*
 * Refuses a native install when a path it would write lies behind a link in the Claude Code home,
 * and words the advice and shell commands that put this right. The two Refuse functions turn a
 * request into an absolute root, walk the staged relative paths below it with Lstat and return the
 * first link found as a typed error. One looks at the home, at folders below the top level and at
 * settings.json; the other looks at every parent folder of the staged files. The error records
 * derive message, hint and commands from their fields, so the fields must be set before the error
 * is made. The commands are only text; nothing here runs them or changes the disk.
 */
#include "adapters/claude_code/linkedpath.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "adapters/claude_code/context.h"
#include "adapters/framework/abspath.h"
#include "adapters/framework/fsx.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"

namespace zv::claude_code {
namespace {

// Follows the word Zolvane in LinkedNativeDirError's message and so has no subject; the phrase
// below brings its own.
constexpr std::string_view kNativeDirPhrase =
    "does not write through a linked directory in the Claude Code home";
constexpr std::string_view kRuntimePathPhrase =
    "Zolvane does not write through a linked Claude Code path";

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

bool Blank(std::string_view s) { return strutil::TrimSpace(s).empty(); }

// A single-quoted PowerShell string.
std::string PsQuote(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'')
      out += "''";
    else
      out += c;
  }
  out += "'";
  return out;
}

// The text without its outer quotes, for templates that already have them around the placeholder:
// it's becomes it''s.
std::string PsEscaped(std::string_view v) {
  std::string q = PsQuote(v);
  return q.substr(1, q.size() - 2);
}

// Turns a next step, which is worded to follow a semicolon, into a sentence of its own. Only an
// ASCII first letter is raised, and a full stop already there is not doubled.
std::string Sentence(std::string_view step) {
  std::string s(step);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  if (!s.empty() && s.back() != '.') s += '.';
  return s;
}

// With a trailing slash, rm and cp would address the directory behind the link instead of the link
// itself. A path of slashes alone becomes empty.
std::string TrimTrailingSlashes(std::string_view v) {
  std::string s(v);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The command first checks that the target is still missing. If it has come back, for instance on
// a remounted disk, the command stops there, before an empty directory takes the link's place. The
// doubled braces in the Windows template are fmt's escape for single ones.
std::string DanglingNativeDirCommand(const std::string& path, const std::string& target,
                                     const std::string& rerun, bool windows) {
  if (windows) {
    std::string p = PsEscaped(path), t = PsEscaped(target);
    return fmt::format(
        "$ErrorActionPreference = 'Stop'; if (Test-Path -LiteralPath '{1}') {{ throw 'the link "
        "target exists again; rerun the same zv command' }}; [System.IO.Directory]::Delete('{0}'); "
        "New-Item -ItemType Directory -Path '{0}' | Out-Null; {2}",
        p, t, rerun);
  }
  std::string p = LinkedPathPosixQuote(path);
  // Joined with && so that each step runs only if the one before it succeeded; rm without -r
  // removes the link and no directory.
  return fmt::format("test ! -e {} && rm {} && mkdir {} && {}", LinkedPathPosixQuote(target), p, p,
                     rerun);
}

// The target is tested before the link is removed, so a missing target leaves the link in place.
// The new directory is made first and then filled with the target's contents.
std::string LinkedNativeDirCommand(const std::string& path, const std::string& target,
                                   const std::string& rerun, bool windows) {
  if (windows) {
    std::string p = PsEscaped(path), t = PsEscaped(target);
    return fmt::format(
        "$ErrorActionPreference = 'Stop'; if (-not (Test-Path -LiteralPath '{1}' -PathType "
        "Container)) {{ throw 'the link target is missing' }}; "
        "[System.IO.Directory]::Delete('{0}'); "
        "New-Item -ItemType Directory -Path '{0}' | Out-Null; Get-ChildItem -LiteralPath '{1}' "
        "-Force | Copy-Item -Destination '{0}' -Recurse -Force; {2}",
        p, t, rerun);
  }
  std::string p = LinkedPathPosixQuote(path);
  // The "/." is added before quoting and makes cp copy what is inside the target, hidden files
  // included: "/data/skills/." fills the new directory, where "/data/skills" would end up as a
  // subfolder of it.
  return fmt::format("test -d {} && rm {} && mkdir {} && cp -R {} {} && {}",
                     LinkedPathPosixQuote(target), p, p, LinkedPathPosixQuote(target + "/."),
                     LinkedPathPosixQuote(path + "/"), rerun);
}

std::string LinkedRuntimeHomeEnvCommand(const std::string& target, std::string_view rerun,
                                        bool windows) {
  // In PowerShell the variable stays set for the rest of the session; the POSIX form sets it for
  // that one command only.
  if (windows) return fmt::format("$env:ZOLVANE_CLAUDE_HOME = {}; {}", PsQuote(target), rerun);
  return fmt::format("ZOLVANE_CLAUDE_HOME={} {}", LinkedPathPosixQuote(target), rerun);
}

// The link text, or nothing when it cannot be read.
std::optional<std::string> ReadLinkText(const std::string& path) {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink neither ends the text with a null nor reports truncation. A result that fills the
    // buffer may be cut short, so only a shorter one is accepted; otherwise the buffer doubles and
    // the link is read again.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// The link's target, made absolute against the link's directory and
// resolved where possible.
std::string LinkTargetText(const std::string& link, const std::string& text) {
  std::string t = text;
  // A relative link counts from the folder it lies in: "../shared" in a link at
  // /home/u/.claude/skills means /home/u/shared.
  if (!pathx::IsAbs(t)) t = pathx::Join({pathx::Dir(link), t});
  t = pathx::Clean(t);
  auto real = framework::RealPath(t);
  if (real.ok()) return pathx::Clean(*real);
  // A dangling target cannot be resolved, so the cleaned path is kept; the messages and the
  // missing-target test still need it.
  return t;
}

std::string NativeLinkTarget(const std::string& link) {
  auto text = ReadLinkText(link);
  if (!text) return {};
  return LinkTargetText(link, *text);
}

// Only a clear "does not exist" counts as missing. Another failure, such as a denied permission,
// gives false, so the advice does not claim the target is gone.
bool TargetNotExist(const std::string& target) {
  auto st = fsutil::Stat(target);
  return !st.ok() && fsutil::IsNotExist(st.error());
}

// Something on the way to the path is not a directory or is absent, so the path itself cannot
// exist; the walk below treats this like a missing component.
bool IsPathNotFound(const zv::Error& err) {
  return fsutil::ErrnoOf(err) == ENOTDIR || fsutil::WinCodeOf(err) == 3;
}

// The test at one path of the runtime path check.
zv::Error LinkedRuntimePathAt(const std::string& path, LinkedRuntimePathKind kind,
                              const std::string& home, bool global) {
  // Lstat describes the link itself, where Stat would follow it and hide it. A path that does not
  // exist gives the empty error, which means nothing to refuse.
  auto info = fsutil::Lstat(path);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return {};
    return Errorf("claude-code emitter: inspect {}: {}", path, info.error());
  }
  if (!fsutil::IsLink(path, info->mode)) return {};
  LinkedRuntimePathError rec;
  rec.Kind = kind;
  rec.Path = path;
  rec.RuntimeHome = home;
  rec.Global = global;
  auto text = ReadLinkText(path);
  if (text) {
    std::string target = LinkTargetText(path, *text);
    auto st = fsutil::Stat(target);
    if (st.ok()) {
      bool dir = st->IsDir();
      if (rec.Kind == LinkedRuntimePathKind::File && dir) rec.Kind = LinkedRuntimePathKind::Dir;
      // Compares with the kind the caller asked for: a directory for Home and Dir, a file for
      // File. TargetResolved is what lets the commands copy from the target, so it is set only on
      // a match.
      if ((dir && kind != LinkedRuntimePathKind::File) ||
          (!dir && kind == LinkedRuntimePathKind::File)) {
        rec.Target = target;
        rec.TargetResolved = true;
      }
    }
    // An unresolved target is shown as the link has it, perhaps relative. When the link text could
    // not be read Target stays empty, and NextStep words that case separately.
    if (rec.Target.empty()) rec.Target = *text;
  }
  return NewLinkedRuntimePathError(std::move(rec));
}

// What one pass of the runtime path check found at the components it
// examined: a missing one ends every walk through it, and one that is
// neither missing nor a link lets every walk go on. A link is looked at
// again, as its finding depends on where it stands in each path.
enum class SeenComponent { Missing, Plain };
using SeenComponents = std::map<std::string, SeenComponent>;

// The per-path test of the runtime path check; seen carries what earlier
// paths of the same pass found.
zv::Error LinkedRuntimePathOnRel(const std::string& home, const std::string& rel, bool global,
                                 SeenComponents* seen) {
  // Cleaned before the test, so that "a/../../x" is seen as "../x". Paths that are absolute, leave
  // the home or name the home itself are passed over without a finding.
  std::string clean = pathx::Clean(rel);
  if (clean == "." || pathx::IsAbs(clean) || clean == ".." || clean.rfind("../", 0) == 0) {
    return {};
  }
  std::vector<std::string> parts = pathx::Elements(clean);
  std::string cur = home;
  // Walks from the top down: "skills/docs/SKILL.md" is examined at skills, skills/docs and
  // skills/docs/SKILL.md, each below home.
  for (size_t i = 0; i < parts.size(); ++i) {
    cur = pathx::Join({cur, parts[i]});
    if (auto it = seen->find(cur); it != seen->end()) {
      // Nothing can exist below a missing component, so there is no link left to find on this
      // path.
      if (it->second == SeenComponent::Missing) return {};
      continue;
    }
    auto info = fsutil::Lstat(cur);
    if (!info.ok()) {
      if (fsutil::IsNotExist(info.error()) || IsPathNotFound(info.error())) {
        (*seen)[cur] = SeenComponent::Missing;
        return {};
      }
      return Errorf("claude-code emitter: inspect {}: {}", cur, info.error());
    }
    if (!fsutil::IsLink(cur, info->mode)) {
      (*seen)[cur] = SeenComponent::Plain;
      continue;
    }
    // The position decides. For "skills/docs/SKILL.md" a link at skills/docs is refused here as a
    // directory; a link at skills or at SKILL.md gives no finding and ends the walk.
    // RefuseLinkedNativeDirs examines top-level folders such as skills. settings.json has a single
    // component and is refused as a file.
    bool first = i == 0, last = i + 1 == parts.size();
    if (clean == "settings.json") {
      return LinkedRuntimePathAt(cur, LinkedRuntimePathKind::File, home, global);
    }
    if (!first && !last) return LinkedRuntimePathAt(cur, LinkedRuntimePathKind::Dir, home, global);
    return {};
  }
  return {};
}

// Expects forward slashes, so callers pass the path through SlashForm first. The bare name
// "skills" does not match.
bool IsSkillPath(const std::string& rel) { return rel.rfind("skills/", 0) == 0; }

std::string SlashForm(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Tells whether the path lies in the user's Claude home, which decides between the global and the
// project form of the advice. With the home at /home/u/.claude, its settings.json is
// "settings.json" relative to it and counts; /home/u/.claude.json is "../.claude.json" and does
// not. If the home cannot be resolved the answer is false.
bool SharedFileIsGlobal(const std::string& path) {
  auto home = framework::ResolveClaudeHomeFromEnv();
  if (!home.ok()) return false;
  auto abs = framework::AbsPath(*home);
  if (!abs.ok()) return false;
  auto rel = pathx::Rel(pathx::Clean(*abs), path);
  if (!rel.ok()) return false;
  return *rel != ".." && rel->rfind("../", 0) != 0;
}

}  // namespace

std::string_view KindName(LinkedRuntimePathKind k) {
  switch (k) {
    case LinkedRuntimePathKind::Home:
      return "home";
    case LinkedRuntimePathKind::Dir:
      return "dir";
    case LinkedRuntimePathKind::File:
      return "file";
  }
  // Reached only by a value outside the enum; the function still has to return something.
  return "home";
}

std::string LinkedPathPosixQuote(std::string_view v) {
  static constexpr std::string_view kSafe = "-_./:=,@+%";
  // An empty value is not left bare: it becomes '' so that the argument does not vanish from the
  // command line.
  bool safe = !v.empty();
  for (char c : v) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kSafe.find(c) == std::string_view::npos) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    // Nothing can be escaped inside POSIX single quotes, so the quote is closed, an escaped one
    // added and the quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

// ---- LinkedNativeDirError ----

std::string LinkedNativeDirError::CommandFor(std::string_view rerun) const {
  std::string r = Trimmed(rerun);
  // Without a rerun command, a path or a known target no full command can be built. The empty
  // result makes NextStep fall back to words alone.
  if (r.empty() || Blank(Path) || Blank(Target)) return {};
  // The rerun command goes in as given: it is a command line, not a value.
  std::string as_given(rerun);
  if (TargetMissing) return DanglingNativeDirCommand(Path, Target, as_given, Windows);
  return LinkedNativeDirCommand(Path, Target, as_given, Windows);
}

std::string LinkedNativeDirError::RemediationCommand() const { return CommandFor(Rerun); }

std::string LinkedNativeDirError::NextStep() const {
  std::string cmd = CommandFor(Rerun);
  // TargetMissing decides between an empty directory and a copy, the same choice CommandFor makes,
  // so sentence and command agree.
  if (TargetMissing) {
    if (cmd.empty()) {
      return "the link target is missing, so replace the link with an empty directory, then "
             "rerun the same zv command";
    }
    return fmt::format(
        "the link target is missing, so replace the link with an empty directory, then rerun: "
        "`{}`",
        cmd);
  }
  if (cmd.empty()) {
    return "replace the link with a real directory holding a copy of its target, then rerun the "
           "same zv command";
  }
  return fmt::format(
      "replace the link with a real directory holding a copy of its target, then rerun: `{}`", cmd);
}

std::string LinkedNativeDirError::Error() const {
  // A link whose text could not be read has no target to name, and the message leaves that part
  // out.
  std::string link = Target.empty() ? std::string() : " to " + Target;
  return fmt::format(
      "claude-code emitter: {} is a link{}, and Zolvane {}, so it stopped before writing anything "
      "into {}; {}",
      Path, link, kNativeDirPhrase, RuntimeRoot, NextStep());
}

std::string LinkedNativeDirError::PublicHint() const { return Sentence(NextStep()); }

// ---- LinkedRuntimePathError ----

std::string LinkedRuntimePathReplaceCommand(LinkedRuntimePathKind kind, std::string_view path,
                                            std::string_view target, bool copying, bool windows) {
  // With copying set the target's contents take the link's place; without it a directory link
  // becomes an empty directory and a file link is just removed. No target text means no command.
  if (target.empty()) return {};
  if (windows) {
    std::string p = PsQuote(path), t = PsQuote(target);
    if (kind == LinkedRuntimePathKind::File) {
      std::string out = "Remove-Item -LiteralPath " + p;
      if (copying) out += "; Copy-Item -LiteralPath " + t + " -Destination " + p;
      return out;
    }
    // rmdir without /s removes the directory link itself and leaves the target's contents alone.
    std::string out = "cmd /c rmdir " + p;
    if (copying)
      out += "; Copy-Item -Recurse -LiteralPath " + t + " -Destination " + p;
    else
      out += "; New-Item -ItemType Directory -Path " + p + " | Out-Null";
    return out;
  }
  std::string p = LinkedPathPosixQuote(TrimTrailingSlashes(path));
  if (kind == LinkedRuntimePathKind::File) {
    std::string out = "rm " + p;
    if (copying) out += " && cp -p " + LinkedPathPosixQuote(target) + " " + p;
    return out;
  }
  std::string out = "rm " + p;
  if (copying) {
    // Once rm has run the path is free, so cp creates the copy under that very name. If the
    // directory existed already, the target would land inside it as a subfolder.
    out += " && cp -pR " + LinkedPathPosixQuote(TrimTrailingSlashes(target)) + " " + p;
  } else {
    out += " && mkdir " + p;
  }
  return out;
}

std::string LinkedRuntimePathError::RerunCommand() const {
  if (!Blank(Rerun)) return Trimmed(Rerun);
  // A blank Rerun falls back to the update command of the scope the link was found in.
  return Global ? "zv update --global --yes" : "zv update --yes";
}

std::string LinkedRuntimePathError::ReplaceCommand() const {
  return LinkedRuntimePathReplaceCommand(Kind, Path, Target, TargetResolved, Windows);
}

std::string LinkedRuntimePathError::RemediationCommandFor(std::string_view rerun) const {
  // There is nothing usable to copy from an unresolved target, so only the rerun command is given;
  // NextStep explains what to do before it.
  if (!TargetResolved) return std::string(rerun);
  // A linked user-wide home can keep its link: the rerun is pointed straight at the target through
  // ZOLVANE_CLAUDE_HOME, so nothing is copied or removed.
  if (Kind == LinkedRuntimePathKind::Home && Global) {
    return LinkedRuntimeHomeEnvCommand(Target, rerun, Windows);
  }
  // The semicolon separates commands in POSIX shells and in PowerShell alike, so one join serves
  // both.
  return LinkedRuntimePathReplaceCommand(Kind, Path, Target, true, Windows) + "; " +
         std::string(rerun);
}

std::string LinkedRuntimePathError::RemediationCommand() const {
  return RemediationCommandFor(RerunCommand());
}

std::string LinkedRuntimePathError::NextStep() const {
  std::string rerun = RerunCommand();
  bool file = Kind == LinkedRuntimePathKind::File;
  // Three cases follow: a target that can be copied, a target whose text is known but which is
  // unusable, and a link that could not be read at all.
  if (!Target.empty() && TargetResolved) {
    if (Kind == LinkedRuntimePathKind::Home && Global) {
      return fmt::format(
          "run `{}` to install into the link target, which Claude Code keeps reading through the "
          "link (set ZOLVANE_CLAUDE_HOME in your shell profile to keep it for later runs)",
          RemediationCommand());
    }
    return fmt::format("replace the link with {} (`{}`), then run `{}`",
                       file ? "a regular file holding a copy of its contents"
                            : "a real directory holding a copy of its contents",
                       LinkedRuntimePathReplaceCommand(Kind, Path, Target, true, Windows), rerun);
  }
  // Restoring the target comes first here. The replacement command is offered without copying, as
  // there is nothing of the right kind to copy.
  if (!Target.empty()) {
    return fmt::format(
        "the link target {} is missing or is not a {}; restore or mount it, then run `{}` (to stop "
        "using the link instead, run `{}` first)",
        Target, file ? "file" : "directory", rerun,
        LinkedRuntimePathReplaceCommand(Kind, Path, Target, false, Windows));
  }
  return fmt::format(
      "it is a reparse point Zolvane cannot read, so move its contents into a real {} at {} "
      "yourself, then run `{}`",
      file ? "file" : "directory", Path, rerun);
}

std::string LinkedRuntimePathError::Error() const {
  std::string subject = Kind == LinkedRuntimePathKind::Home ? "the Claude Code home " + Path : Path;
  std::string link = Target.empty() ? std::string() : " to " + Target;
  return fmt::format(
      "claude-code emitter: {} is a link{}, and {}, so it stopped before writing anything into the "
      "Claude Code home; {}",
      subject, link, kRuntimePathPhrase, NextStep());
}

// Gives the facts of Error as a full sentence, with the stopped action named by the caller and
// without the next step, which PublicHint supplies on its own.
std::string LinkedRuntimePathError::Why(std::string_view action) const {
  std::string subject = Kind == LinkedRuntimePathKind::Home ? "The Claude Code home " + Path : Path;
  std::string link = Target.empty() ? std::string() : " to " + Target;
  return fmt::format(
      "{} is a link{}, and {}, so the {} stopped before writing anything into the Claude Code "
      "home.",
      subject, link, kRuntimePathPhrase, action);
}

std::string LinkedRuntimePathError::PublicHint() const { return Sentence(NextStep()); }

zv::Error NewLinkedNativeDirError(LinkedNativeDirError e) {
  // Message and hint are built before the record is moved into the typed error; after the move its
  // strings can no longer be relied on.
  std::string msg = e.Error();
  std::string hint = e.PublicHint();
  return zv::Error::Typed(std::move(msg), std::move(e)).WithPublicHint(std::move(hint));
}

zv::Error NewLinkedRuntimePathError(LinkedRuntimePathError e) {
  // As above, both texts are taken before the move, from the fields as they stand now.
  std::string msg = e.Error();
  std::string hint = e.PublicHint();
  return zv::Error::Typed(std::move(msg), std::move(e)).WithPublicHint(std::move(hint));
}

// ---- the checks ----

Result<NativeRuntimeHome> ClaudeNativeRuntimeHome(const framework::EmitRequest& req) {
  const runtimeinfo::Destination d = req.Destination;
  // A request without a destination is treated as a user-wide native install if it is global and
  // does not skip activation.
  if ((d.IsNative() && d.IsUserWide()) ||
      (d == runtimeinfo::Destination::kNone && req.Global && !req.SkipActivation)) {
    auto home = framework::ResolveClaudeHomeFromEnv();
    if (!home.ok()) return home.error();
    return NativeRuntimeHome{*home, true};
  }
  if (d.IsNative() && d.IsProject())
    return NativeRuntimeHome{pathx::Clean(req.OutDir), false};
  // The empty path means the request has no native home, and RefuseLinkedRuntimePaths then has
  // nothing to check.
  return NativeRuntimeHome{};
}

zv::Error RefuseLinkedRuntimePaths(const LinkCheckInput& in) {
  auto home = ClaudeNativeRuntimeHome(in.Request);
  if (!home.ok()) return home.error();
  if (home->Path.empty()) return {};
  auto abs = framework::AbsPath(home->Path);
  if (!abs.ok()) return Errorf("claude-code emitter: resolve Claude Code home: {}", abs.error());
  std::string root = pathx::Clean(*abs);
  // The home comes first: the walks below start under it and do not examine the root itself.
  if (auto err = LinkedRuntimePathAt(root, LinkedRuntimePathKind::Home, root, home->Global)) {
    return err;
  }
  std::vector<std::string> rels = in.StagedRels;
  // settings.json is examined even when it is not among the staged paths. If it is staged too, the
  // second walk does no harm.
  rels.push_back("settings.json");
  // With the paths sorted, the link reported does not depend on the order of staging.
  std::sort(rels.begin(), rels.end());
  // Lives for one call only, so each check sees the disk afresh.
  SeenComponents seen;
  for (const auto& rel : rels) {
    if (in.SkillStoreOn && IsSkillPath(SlashForm(rel))) continue;
    if (auto err = LinkedRuntimePathOnRel(root, rel, home->Global, &seen)) return err;
  }
  return {};
}

// Unlike ClaudeNativeRuntimeHome, a request without a destination is let through here. The root
// itself is not examined, only the folders below it.
zv::Error RefuseLinkedNativeDirs(const LinkCheckInput& in) {
  const runtimeinfo::Destination d = in.Request.Destination;
  std::string root;
  if (d.IsNative() && d.IsUserWide()) {
    auto home = framework::ResolveClaudeHomeFromEnv();
    if (!home.ok()) return home.error();
    root = *home;
  } else if (d.IsNative() && d.IsProject()) {
    root = in.Request.OutDir;
  } else {
    return {};
  }
  auto abs = framework::AbsPath(root);
  if (!abs.ok()) {
    return Errorf("claude-code emitter: resolve runtime home {}: {}", root, abs.error());
  }
  root = pathx::Clean(*abs);
  std::set<std::string> dirs;
  for (const auto& rel : in.StagedRels) {
    std::string slash = SlashForm(rel);
    if (in.SkillStoreOn && IsSkillPath(slash)) continue;
    std::string clean = pathx::Clean(slash);
    if (clean == "." || pathx::IsAbs(clean) || clean == ".." || clean.rfind("../", 0) == 0) {
      continue;
    }
    std::vector<std::string> parts = pathx::Elements(clean);
    std::string acc;
    // Stops before the last component, the file: "skills/docs/SKILL.md" adds "skills" and
    // "skills/docs". The set keeps one entry for a folder shared by many files.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      acc = acc.empty() ? parts[i] : acc + "/" + parts[i];
      dirs.insert(acc);
    }
  }
  std::vector<std::string> ordered(dirs.begin(), dirs.end());
  // Fewer slashes first, then by name, so "skills" comes before "agents/x". The outermost link is
  // the one reported, and a parent's entry in absent is there before its children are looked at.
  std::stable_sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
    auto da = std::count(a.begin(), a.end(), '/');
    auto db = std::count(b.begin(), b.end(), '/');
    if (da != db) return da < db;
    return a < b;
  });
  // A folder that is missing, or whose way holds a file, has nothing below
  // it to examine: every folder under it would fail the same way. Parents
  // come first in this order.
  std::set<std::string> absent;
  for (const auto& dir : ordered) {
    const size_t slash = dir.rfind('/');
    if (slash != std::string::npos && absent.count(dir.substr(0, slash))) {
      // The folder is added itself, so that its own children are skipped in turn.
      absent.insert(dir);
      continue;
    }
    std::string full = pathx::Join({root, dir});
    auto info = fsutil::Lstat(full);
    if (!info.ok()) {
      const int e = fsutil::ErrnoOf(info.error());
      // After other failures, such as a denied permission, only this folder is passed over and
      // those below it are still examined.
      if (e == ENOENT || e == ENOTDIR) absent.insert(dir);
      continue;
    }
    if (!fsutil::IsLink(full, info->mode)) continue;
    LinkedNativeDirError rec;
    rec.Path = full;
    rec.Target = NativeLinkTarget(full);
    // When the link could not be read the target is empty and TargetMissing stays false, so the
    // advice does not call the target missing.
    rec.TargetMissing = !rec.Target.empty() && TargetNotExist(rec.Target);
    rec.RuntimeRoot = root;
    return NewLinkedNativeDirError(std::move(rec));
  }
  return {};
}

// Checks one file outside a staging pass, with the file's own folder standing in as the home. An
// empty error means the file is absent or is no link.
zv::Error LinkedSharedFileError(const std::string& path) {
  std::string clean = pathx::Clean(path);
  return LinkedRuntimePathAt(clean, LinkedRuntimePathKind::File, pathx::Dir(clean),
                             SharedFileIsGlobal(clean));
}

// Checks the folder that holds the file. .claude.json is exempt. The folder of a settings.json is
// taken as the Claude home itself, so a link there in the user's home gets the ZOLVANE_CLAUDE_HOME
// advice; the folder of another file is an ordinary directory to be replaced by a copy.
zv::Error LinkedSharedFileParentError(const std::string& path) {
  std::string clean = pathx::Clean(path);
  std::string base = pathx::Base(clean);
  if (base == ".claude.json") return {};
  std::string dir = pathx::Dir(clean);
  auto kind = base == "settings.json" ? LinkedRuntimePathKind::Home : LinkedRuntimePathKind::Dir;
  return LinkedRuntimePathAt(dir, kind, dir, SharedFileIsGlobal(clean));
}

}  // namespace zv::claude_code
