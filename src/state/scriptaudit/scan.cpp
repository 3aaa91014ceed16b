/*
 * Finds the scripts under a set of roots and describes them in a Report that ToJSON turns into a
 * document. Scan resolves the roots and sends folders through Walk and single files straight to
 * ScanScriptFile, which decides whether a file counts as a script, reads it within the size limit,
 * and derives language, dependencies, findings and risk level. The scripts collect in one list
 * that is sorted and counted at the end. An error returned for a file or folder ends the whole
 * scan without a partial report.
 */
#include "state/scriptaudit/scan.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"

namespace zv::scriptaudit {

namespace {

constexpr size_t kShebangProbe = 4096;
constexpr size_t kMaxShebangLine = 64 * 1024;

// The extension from the last "." of the last element, dot included.
std::string Extension(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  // Cut to the last element first, so a dot in a folder name is not taken for an extension:
  // "a.d/run" gives an empty string and "a.d/Run.SH" gives ".sh".
  std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? "" : strutil::ToLower(last.substr(dot));
}

bool IsAuditExtension(const std::string& ext) {
  return LanguageFromExtension(ext) != "unknown";
}

// Formerly pathContainsSegment.
bool PathContainsSegment(std::string_view rel, std::string_view name) {
  for (const std::string& part : strutil::Split(rel, "/"))
    if (part == name) return true;
  return false;
}

// Formerly classifyKind.
std::string ClassifyKind(std::string_view rel) {
  // Hooks are tested first, so "scripts/hooks/a.sh" is a hook.
  if (PathContainsSegment(rel, "hooks")) return "hook";
  if (PathContainsSegment(rel, "scripts")) return "skill-script";
  return "script";
}

// The entry names of a folder in byte order.
Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  return fsutil::ListDirNames(dir, {.by_name = true});
}

// Formerly shouldSkipAuditDir.
bool ShouldSkipAuditDir(std::string_view name) {
  // Walk asks this only about folders it meets below a root, so a root that itself has one of
  // these names is still scanned.
  return name == ".git" || name == ".logs" || name == "vendor" || name == "node_modules";
}

// Opens a file for reading. The open does not block on a pipe that took
// the file's place after it was examined, and what was opened is read
// only when it is still a regular file: nullopt otherwise, so a swapped
// in pipe or device can neither hang the audit nor feed it.
Result<std::optional<fsutil::File>> OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  fsutil::File f(fd, path);
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo fi, f.Stat());
  if (!fi.IsRegular()) return std::optional<fsutil::File>();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::optional<fsutil::File>(std::move(f));
}

// Formerly fileHasShebang.
Result<bool> FileHasShebang(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::optional<fsutil::File> opened, OpenRead(path));
  if (!opened) return false;
  fsutil::File& f = *opened;
  ZV_ASSIGN_OR_RETURN(std::string head, f.ReadAll(kShebangProbe));
  std::string_view first = head;
  if (size_t nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  return strutil::HasPrefix(strutil::TrimSpace(first), "#!");
}

// The content, or nullopt when the path no longer holds a regular file.
// Formerly readBoundedFile.
Result<std::optional<std::string>> ReadBoundedFile(const std::string& path, int64_t limit) {
  ZV_ASSIGN_OR_RETURN(std::optional<fsutil::File> opened, OpenRead(path));
  if (!opened) return std::optional<std::string>();
  // Asks for one byte more than allowed, so a file that grew after its size was checked is
  // noticed: with a limit of 10, 11 bytes read means an error instead of a silently shortened
  // script.
  ZV_ASSIGN_OR_RETURN(std::string data, opened->ReadAll(static_cast<size_t>(limit) + 1));
  if (static_cast<int64_t>(data.size()) > limit)
    return Error::New("script audit: file exceeded read limit");
  return std::optional<std::string>(std::move(data));
}

// Formerly firstShebang.
std::string FirstShebang(std::string_view content) {
  size_t nl = content.find('\n');
  if (nl != std::string_view::npos && nl + 1 > kMaxShebangLine) return "";
  std::string_view first = nl == std::string_view::npos ? content : content.substr(0, nl);
  if (nl == std::string_view::npos && first.size() > kMaxShebangLine) return "";
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  std::string_view t = strutil::TrimSpace(first);
  return t.size() >= 2 && strutil::HasPrefix(t, "#!") ? std::string(t) : "";
}

// Formerly entrypointFor.
std::string EntrypointFor(const std::string& language) {
  if (language == "batch") return "cmd";
  if (language == "shell") return "sh";
  if (language == "python") return "python";
  if (language == "javascript") return "node";
  if (language == "powershell") return "powershell";
  if (language == "typescript") return "ts-node";
  return "";
}

// Formerly riskLevelFor.
std::string RiskLevelFor(const Script& s) {
  bool caution = false;
  for (const Finding& f : s.Findings) {
    if (f.Level == "risky") return "risky";
    caution = caution || f.Level == "caution";
  }
  if (caution) return "caution";
  // An executable whose language is not recognised gets its own level when the rules found
  // nothing. A file with an execute bit, no extension and the first line "#!/usr/bin/perl" is such
  // a case.
  if (s.Findings.empty() && s.Executable && s.Language == "unknown") return "executable-only";
  return "safe";
}

struct FileScan {
  Script script;
  bool audited = false;
};

// single: the file is a root of its own, audited whenever its extension,
// execute bit or shebang marks it as a script, whatever folder it is in.
// Formerly scanScriptFile.
Result<FileScan> ScanScriptFile(const ctx::Context& ctx, const std::string& path,
                                const std::string& root, int64_t limit, bool single) {
  if (Error e = ctx.Err()) return e;
  FileScan out;
  // Follows links, unlike the Lstat in Walk. A link to a file can therefore be audited through its
  // target, while a link to a folder is not regular and is left out, which keeps Walk from going
  // round a link cycle.
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo fi, fsutil::Stat(path));
  if (!fi.IsRegular()) return out;
  ZV_ASSIGN_OR_RETURN(std::string rel, pathx::Rel(root, path));
  std::replace(rel.begin(), rel.end(), '\\', '/');
  Script& s = out.script;
  s.RelPath = rel;
  std::string ext = Extension(path);
  s.Executable = (fi.mode & 0111) != 0 || ext == ".com" || ext == ".exe";
  // In a folder scan a file qualifies only with a "scripts" or "hooks" segment in its relative
  // path, so "docs/run.sh" is passed over in spite of its extension. The shebang test below has to
  // open the file and is kept for those that extension and execute bit leave undecided, such as a
  // plain "scripts/deploy".
  bool segment = single || PathContainsSegment(rel, "scripts") || PathContainsSegment(rel, "hooks");
  bool candidate = segment && (IsAuditExtension(ext) || s.Executable);
  if (!candidate && segment) {
    ZV_ASSIGN_OR_RETURN(candidate, FileHasShebang(path));
  }
  if (!candidate) return out;
  out.audited = true;
  s.Kind = ClassifyKind(rel);
  s.SizeBytes = fi.size;
  s.AbsPath = path;
  if (fi.size > limit) {
    s.Language = LanguageFromExtension(path);
    s.RiskLevel = "executable-only";
    s.Findings = {Finding{"file-too-large", "executable-only", "file exceeds bounded read limit", 0,
                          ""}};
    return out;
  }
  ZV_ASSIGN_OR_RETURN(std::optional<std::string> read, ReadBoundedFile(path, limit));
  // The path stopped holding a regular file since the Stat above. A fresh result drops the fields
  // already filled and resets audited.
  if (!read) return FileScan{};
  const std::string& content = *read;
  s.Shebang = FirstShebang(content);
  // The order matters from here on: the language may depend on the shebang, the next three fields
  // depend on the language, and the risk level reads the findings.
  s.Language = DetectLanguage(path, s.Shebang);
  s.Entrypoint = s.Shebang.empty() ? EntrypointFor(s.Language) : s.Shebang;
  s.Dependencies = ExtractDependencies(s.Language, content);
  s.Findings = FindRiskPatternsIn(s.Language, AllowsJSX(path, s.Language), content);
  s.RiskLevel = RiskLevelFor(s);
  return out;
}

// Visits entries depth first in byte order and appends audited scripts to out. root stays the same
// through the recursion, so that RelPath is measured from the scanned root and not from the
// current folder.
Error Walk(const ctx::Context& ctx, const std::string& dir, const std::string& root,
           int64_t limit, std::vector<Script>* out) {
  if (Error e = ctx.Err()) return e;
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, SortedNames(dir));
  for (const std::string& name : names) {
    if (Error e = ctx.Err()) return e;
    std::string path = dir + "/" + name;
    ZV_ASSIGN_OR_RETURN(fsutil::FileInfo fi, fsutil::Lstat(path));
    if (fi.IsDir()) {
      if (ShouldSkipAuditDir(name)) continue;
      if (Error e = Walk(ctx, path, root, limit, out)) return e;
      continue;
    }
    ZV_ASSIGN_OR_RETURN(FileScan fs, ScanScriptFile(ctx, path, root, limit, false));
    if (fs.audited) out->push_back(std::move(fs.script));
  }
  return {};
}

Result<std::string> Absolute(const std::string& p) {
  if (pathx::IsAbs(p)) return pathx::Clean(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return fsutil::Errno(errno);
  return pathx::Join({buf, p});
}

json::Value CountsJSON(const std::map<std::string, int>& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.Set(k, static_cast<int64_t>(v));
  return json::Value(std::move(o));
}

}  // namespace

// Takes a bare extension as well as a path, since ".sh" on its own has itself as extension.
// IsAuditExtension relies on this.
std::string LanguageFromExtension(std::string_view path) {
  std::string ext = Extension(path);
  if (ext == ".sh" || ext == ".bash" || ext == ".zsh") return "shell";
  if (ext == ".py") return "python";
  if (ext == ".js" || ext == ".mjs" || ext == ".cjs" || ext == ".jsx") return "javascript";
  if (ext == ".ts" || ext == ".mts" || ext == ".cts" || ext == ".tsx") return "typescript";
  if (ext == ".bat" || ext == ".cmd") return "batch";
  if (ext == ".ps1") return "powershell";
  return "unknown";
}

// Outside .tsx files TypeScript reads angle brackets before an expression as a type assertion, so
// TypeScript needs that extension here. JavaScript qualifies under any name, even when only the
// shebang identified it.
bool AllowsJSX(std::string_view path, std::string_view language) {
  return language == "javascript" || Extension(path) == ".tsx";
}

// A known extension wins over the shebang. Otherwise the shebang is searched for interpreter names
// in a fixed order: "#!/usr/bin/env node" gives javascript, and "#!/bin/sh" contains "/sh" and
// gives shell.
std::string DetectLanguage(std::string_view path, std::string_view shebang) {
  std::string lang = LanguageFromExtension(path);
  if (lang != "unknown") return lang;
  std::string s = strutil::ToLower(shebang);
  if (s.find("python") != std::string::npos) return "python";
  if (s.find("node") != std::string::npos) return "javascript";
  if (s.find("bash") != std::string::npos || s.find(" zsh") != std::string::npos ||
      s.find("/sh") != std::string::npos)
    return "shell";
  return "unknown";
}

// Collects imported names by pattern from the raw content, not from a masked view. The set removes
// duplicates and sorts the names. A language without patterns yields an empty list.
std::vector<std::string> ExtractDependencies(std::string_view language, std::string_view content) {
  static const RE2 py_import(R"((?m)^\s*import\s+([A-Za-z0-9_\.]+))");
  static const RE2 py_from(R"((?m)^\s*from\s+([A-Za-z0-9_\.]+)\s+import\s+)");
  static const RE2 js_require(R"(require\(["']([^"']+)["']\))");
  static const RE2 js_from(R"(from\s+["']([^"']+)["'])");
  std::vector<const RE2*> patterns;
  bool python = language == "python";
  if (python) patterns = {&py_import, &py_from};
  if (language == "javascript" || language == "typescript") patterns = {&js_require, &js_from};
  std::set<std::string> names;
  for (const RE2* re : patterns) {
    re2::StringPiece m[2];
    size_t start = 0;
    while (start <= content.size() &&
           re->Match(content, start, content.size(), RE2::UNANCHORED, m, 2)) {
      std::string_view name(m[1].data(), m[1].size());
      // A submodule is reduced to its top package, so "os.path" becomes "os". A relative import
      // such as ".util" becomes empty here and is dropped below, as are JavaScript paths starting
      // with "." or "/".
      if (python) name = name.substr(0, name.find('.'));
      name = strutil::TrimSpace(name);
      if (!name.empty() && name[0] != '.' && name[0] != '/') names.insert(std::string(name));
      size_t end = static_cast<size_t>(m[0].data() - content.data()) + m[0].size();
      start = end > start ? end : start + 1;
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

Result<Report> Scan(const ctx::Context& ctx, const std::vector<std::string>& roots,
                    int64_t max_file_bytes) {
  if (Error e = ctx.Err()) return e;
  if (roots.empty()) return Error::New("script audit: at least one root is required");
  int64_t limit = max_file_bytes <= 0 ? kDefaultMaxFileBytes : max_file_bytes;
  Report r;
  for (const std::string& root : roots) {
    auto abs = Absolute(root);
    if (!abs.ok()) return Errorf("script audit: resolve root {}: {}", root, abs.error());
    auto fi = fsutil::Stat(*abs);
    if (!fi.ok()) return Errorf("script audit: stat root {}: {}", root, fi.error());
    r.Roots.push_back(*abs);
    if (fi->IsDir()) {
      // A root that is a link to a folder is walked where it leads.
      if (Error e = Walk(ctx, *abs, *abs, limit, &r.Scripts))
        return Errorf("script audit: walk {}: {}", root, e);
      continue;
    }
    // The file's own folder serves as root, so RelPath is the bare file name and shows no
    // "scripts" or "hooks" folder. Passing single as true lets the file qualify all the same.
    ZV_ASSIGN_OR_RETURN(FileScan fs, ScanScriptFile(ctx, *abs, pathx::Dir(*abs), limit, true));
    if (fs.audited) r.Scripts.push_back(std::move(fs.script));
  }
  // Sorts across roots by relative path. The sort is stable, so scripts with the same RelPath in
  // different roots keep the order in which the roots were given.
  std::stable_sort(r.Scripts.begin(), r.Scripts.end(),
                   [](const Script& a, const Script& b) { return a.RelPath < b.RelPath; });
  for (const Script& s : r.Scripts) {
    ++r.Summary.Total;
    ++r.Summary.ByRisk[s.RiskLevel];
    ++r.Summary.ByLanguage[s.Language];
    r.Summary.Findings += static_cast<int>(s.Findings.size());
    r.Summary.ExecutableOnly += s.RiskLevel == "executable-only" ? 1 : 0;
  }
  return r;
}

// Optional text fields are left out when empty, whereas dependencies is written even as an empty
// array and findings even as null. Readers must expect these three ways of saying that there is
// nothing.
json::Value Report::ToJSON() const {
  json::Array roots;
  for (const std::string& root : Roots) roots.push_back(json::Value(root));
  json::Object summary;
  summary.Set("total", static_cast<int64_t>(Summary.Total));
  summary.Set("by_risk", CountsJSON(Summary.ByRisk));
  summary.Set("by_language", CountsJSON(Summary.ByLanguage));
  summary.Set("findings", static_cast<int64_t>(Summary.Findings));
  summary.Set("executable_only", static_cast<int64_t>(Summary.ExecutableOnly));
  json::Array scripts;
  for (const Script& s : Scripts) {
    json::Object o;
    o.Set("rel_path", s.RelPath);
    if (!s.AbsPath.empty()) o.Set("abs_path", s.AbsPath);
    o.Set("kind", s.Kind);
    o.Set("language", s.Language);
    if (!s.Shebang.empty()) o.Set("shebang", s.Shebang);
    o.Set("executable", s.Executable);
    o.Set("size_bytes", s.SizeBytes);
    o.Set("risk_level", s.RiskLevel);
    if (!s.Entrypoint.empty()) o.Set("entrypoint", s.Entrypoint);
    json::Array deps;
    for (const std::string& d : s.Dependencies) deps.push_back(json::Value(d));
    o.Set("dependencies", json::Value(std::move(deps)));
    json::Value findings;  // null when the rules found nothing
    if (!s.Findings.empty()) {
      json::Array list;
      for (const Finding& f : s.Findings) {
        json::Object fo;
        fo.Set("code", f.Code);
        fo.Set("level", f.Level);
        fo.Set("message", f.Message);
        if (f.Line != 0) fo.Set("line", static_cast<int64_t>(f.Line));
        if (!f.Evidence.empty()) fo.Set("evidence", f.Evidence);
        list.push_back(json::Value(std::move(fo)));
      }
      findings = json::Value(std::move(list));
    }
    o.Set("findings", std::move(findings));
    scripts.push_back(json::Value(std::move(o)));
  }
  json::Object doc;
  doc.Set("schema_version", static_cast<int64_t>(SchemaVersion));
  doc.Set("roots", json::Value(std::move(roots)));
  doc.Set("summary", json::Value(std::move(summary)));
  doc.Set("scripts", json::Value(std::move(scripts)));
  return json::Value(std::move(doc));
}

}  // namespace zv::scriptaudit
