/*
 * Brings dotenv text into the secrets store by two routes. ImportEnv reads one open input under a
 * size limit, parses it and sets its keys one after another. ImportDotenvProject first walks a
 * folder, parses the files found and decides an action for every key, and only then writes, so a
 * failed read or parse is reported while the store is still untouched. File identity taken during
 * the walk travels with each discovered file and is compared again when that file is opened. A
 * store refusal of one key becomes a skip with a fixed text instead of ending the run.
 */
#include "secrets/secrets/dotenvimport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/root.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/profile.h"
#include "secrets/secrets/store.h"

namespace zv::secrets {

const Error& ErrImportTooLarge() {
  static const Error e = Error::Sentinel("secrets: import input is over the 1 MiB limit");
  return e;
}
const Error& ErrTooManyDotenv() {
  static const Error e = Error::Sentinel("secrets: too many dotenv files under one directory");
  return e;
}
const Error& ErrDotenvFile() {
  static const Error e = Error::Sentinel("secrets: dotenv file");
  return e;
}

namespace {

// Reads at most 1 MiB and one byte more, so an input over the limit is
// told apart from one exactly at it.
Result<std::string> ReadLimited(fsutil::File& in) {
  auto data = in.ReadAll(kMaxImportBytes + 1);
  if (!data.ok()) return data.error();
  // An input of 1048576 bytes passes; a longer one arrives here as 1048577 bytes and is refused
  // whole, never cut short and parsed.
  if (data->size() > kMaxImportBytes) return Errorf("{} of {} bytes", ErrImportTooLarge(), kMaxImportBytes);
  return data;
}

}  // namespace

Result<DotenvResult> ParseDotenvFile(fsutil::File& in) {
  auto data = in.ReadAll();
  if (!data.ok()) return Errorf("secrets: read dotenv file: {}", data.error());
  return ParseDotenv(*data);
}

// The first match wins, and an error that matches nothing becomes "store error". The text of err
// itself never reaches the result, so a new store error needs a branch here to be told apart.
std::string ImportSkipReason(const Error& err) {
  if (errors::Is(err, ErrRefExists())) return "already exists (overwrite to replace it)";
  if (errors::Is(err, ErrValueTooLarge())) return "value exceeds backend maximum size";
  if (errors::Is(err, ErrInvalidRef())) return "invalid ref";
  if (errors::Is(err, ErrProfileTextNotSaved()))
    return "refused: release manifests could not be read, so --project text was not checked for a released value";
  if (errors::Is(err, ErrStoredValuesUnchecked()))
    return "refused: some stored values were fingerprinted under a manifest.key that is gone, so --project text was "
           "not checked for them";
  if (errors::Is(err, ErrInvalidMetadata()))
    return "refused: the profile or source text contains this or another stored secret value, or is invalid; edit "
           "it with `zv secrets annotate`";
  return "store error";
}

// Errors are returned only before the first Set. Once the loop has begun, a refused key is
// recorded as skipped and the remaining keys are still tried.
Result<ImportResult> ImportEnv(const ctx::Context& ctx, Store& store, fsutil::File& in, const std::string& creator,
                               bool overwrite, bool dry_run, bool no_hint) {
  auto data = ReadLimited(in);
  if (!data.ok()) {
    // The size error already carries its own "secrets:" prefix, so it goes out without the read
    // prefix.
    if (errors::Is(data.error(), ErrImportTooLarge())) return data.error();
    return Errorf("secrets: read dotenv input: {}", data.error());
  }
  ZV_ASSIGN_OR_RETURN(DotenvResult parsed, ParseDotenv(*data));
  // The entries are used after this point, so they must own their text and not point into data.
  std::fill(data->begin(), data->end(), '\0');
  ImportResult res;
  res.DryRun = dry_run;
  for (const DotenvSkip& s : parsed.skips) res.Skipped.push_back({s.Line, s.Key, s.Reason});
  // Describe stands in for Set here and is given the key alone, so a refusal that depends on the
  // value, such as one over the backend's maximum size, appears only in a real run.
  if (dry_run) {
    for (const DotenvEntry& e : parsed.entries) {
      auto found = store.Describe(ctx, e.Key);
      if (found.ok()) {
        if (!overwrite) {
          res.Skipped.push_back({e.Line, e.Key, ImportSkipReason(ErrRefExists())});
          continue;
        }
        // A key to be replaced is listed twice, in WouldReplace and in Imported, so the second
        // list counts every key that would be written.
        res.WouldReplace.push_back(e.Key);
        res.Imported.push_back({e.Key, e.Line});
      } else if (errors::Is(found.error(), ErrRefNotFound())) {
        res.Imported.push_back({e.Key, e.Line});
      } else {
        res.Skipped.push_back({e.Line, e.Key, ImportSkipReason(found.error())});
      }
    }
    return res;
  }
  SetOptions opts;
  // Without overwrite the store itself refuses an existing ref inside Set, and that refusal comes
  // back as a skip; no separate lookup is made first.
  opts.IfNotExists = !overwrite;
  if (no_hint) opts.NoHint = true;
  for (DotenvEntry& e : parsed.entries) {
    Error err = store.Set(ctx, e.Key, e.Value, creator, opts);
    std::fill(e.Value.begin(), e.Value.end(), '\0');
    if (err)
      res.Skipped.push_back({e.Line, e.Key, ImportSkipReason(err)});
    else
      res.Imported.push_back({e.Key, e.Line});
  }
  return res;
}

// --- discovery ---

namespace {

// Compared with the whole folder name, case included: "build" is passed over, "Build" is entered.
constexpr const char* kNeverEntered[] = {"node_modules", "vendor", "venv",   "__pycache__", "dist",
                                         "build",        "out",    "target", "coverage"};
// Compared with whole lower-cased parts of the name: ".env.production.bak" matches through "bak",
// while ".env.sampled" does not match "sample".
constexpr const char* kExampleParts[] = {"example", "examples", "sample", "samples", "template", "templates", "tmpl",
                                         "tpl",     "dist",     "default", "defaults", "schema",  "bak",       "old",
                                         "backup",  "orig",     "save",    "swp",      "tmp"};

// The parts of a name after ".env.", split at ".".
std::vector<std::string> NameSegments(const std::string& name) {
  // ".env" and the bare ".env." have no parts; ".env.production.local" gives "production" and
  // "local".
  if (name.size() <= 5 || name.compare(0, 5, ".env.") != 0) return {};
  return strutil::Split(name.substr(5), ".");
}

// Returns an empty string for a file that may be imported. The name is lower-cased first, so
// ".env.Example" is set aside like ".env.example".
std::string NameIgnoreReason(const std::string& name_in) {
  std::string name = strutil::ToLower(name_in);
  if (!name.empty() && name.back() == '~') return "backup file";
  if (name == ".env.keys") return "dotenvx private-key file";
  if (name == ".env.me") return "dotenv-vault identity file";
  for (const std::string& part : NameSegments(name)) {
    for (const char* ex : kExampleParts)
      if (part == ex) return "example, template or backup file";
    if (part == "vault") return "encrypted dotenv-vault file";
  }
  return "";
}

// Takes the first part that is neither empty nor "local": ".env.production.local" gives
// "production", and ".env.local" gives no environment.
std::string EnvironmentOf(const std::string& name) {
  for (const std::string& part : NameSegments(name)) {
    std::string p = strutil::ToLower(part);
    if (!p.empty() && p != "local") return p;
  }
  return "";
}

std::string DirectoryName(const std::string& dir) {
  std::string base = pathx::Base(dir);
  if (base == "." || base == "/" || base == "\\") return "";
  return base;
}

// The dot after ".env" is required, so ".envrc" and ".environment" do not count.
bool IsCandidate(const std::string& name) {
  return name == ".env" || (name.size() > 5 && name.compare(0, 5, ".env.") == 0);
}

// Holds references only, so the root handle, the result and both path strings must outlive the
// walk. The given path is the caller's own spelling, kept for messages.
struct Walker {
  const fsutil::Root& root;
  const std::string& abs_root;
  DotenvDiscovery& out;
  const std::string& given;

  // An empty rel stands for the root itself. A folder that cannot be listed ends the whole walk
  // with an error, at any depth.
  Error Walk(const std::string& rel) {
    auto entries = root.ReadDir(rel.empty() ? "." : rel);
    if (!entries.ok()) return entries.error();
    std::vector<std::string> names;
    for (const auto& e : entries.value()) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string child = rel.empty() ? name : rel + "/" + name;
      // Lstat reports a link as a link, so a linked folder is not entered, and a link with a
      // dotenv name reaches the checks below and is listed as ignored.
      auto info = root.Lstat(child);
      if (info.ok() && info->IsDir()) {
        // Depth is counted in slashes of the relative path: "a/b/c" has two and is entered,
        // "a/b/c/d" has three and is not.
        bool never = name[0] == '.' || std::count(child.begin(), child.end(), '/') > 2;
        for (const char* n : kNeverEntered) never = never || name == n;
        if (never) continue;
        if (Error e = Walk(child)) return e;
        continue;
      }
      if (!IsCandidate(name)) continue;
      std::string reason = NameIgnoreReason(name);
      if (reason.empty()) {
        // The failed lookup must be tested first, because the later branches read info. A reason
        // drawn from the name has already taken precedence over all of these.
        if (!info.ok())
          reason = "unreadable";
        else if (info->IsSymlink())
          reason = "symbolic link (not followed)";
        else if (!info->IsRegular())
          reason = "not a regular file";
        else if (static_cast<uint64_t>(info->size) > kMaxImportBytes)
          reason = "over the 1 MiB import limit";
      }
      // Past this point the reason is empty, which implies that info holds a regular file of at
      // most the import limit.
      if (!reason.empty()) {
        out.Ignored.push_back({child, reason});
        continue;
      }
      DiscoveredDotenv d;
      d.Path = pathx::Join({abs_root, child});
      d.RelPath = child;
      d.Environment = EnvironmentOf(name);
      // A file directly under the root takes the root folder's name as its project; one in
      // "services/api" takes "api".
      d.Project = DirectoryName(rel.empty() ? abs_root : pathx::Join({abs_root, rel}));
      d.info = *info;
      out.Files.push_back(std::move(d));
      // Checked after the push, so 64 files are accepted and the 65th ends the walk. Ignored files
      // do not count.
      if (out.Files.size() > kMaxProjectDotenvFiles)
        return Errorf("{}: more than {} under {}; point at a narrower directory", ErrTooManyDotenv(),
                      kMaxProjectDotenvFiles, given);
    }
    return {};
  }
};

}  // namespace

Result<DotenvDiscovery> DiscoverDotenvFiles(const std::string& root_in) {
  std::string abs = root_in;
  if (!pathx::IsAbs(abs)) {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return Errorf("secrets: resolve {}: {}", root_in, fsutil::Errno(errno));
    abs = pathx::Join({cwd, abs});
  }
  char resolved[PATH_MAX];
  // Resolves links in the root path itself, so a root given as a link is followed although links
  // below it are not. A path that does not exist fails here.
  if (!::realpath(abs.c_str(), resolved)) return Errorf("secrets: open {}: {}", root_in, fsutil::NewPathError("realpath", abs, fsutil::Errno(errno)));
  DotenvDiscovery out;
  out.Root = resolved;
  auto info = fsutil::Stat(out.Root);
  if (!info.ok()) return Errorf("secrets: open {}: {}", root_in, info.error());
  if (!info->IsDir()) return Errorf("secrets: {} is not a directory", root_in);
  auto root = fsutil::Root::Open(out.Root);
  if (!root.ok()) return Errorf("secrets: discover dotenv files: {}", root.error());
  Walker w{*root, out.Root, out, root_in};
  if (Error e = w.Walk("")) return Errorf("secrets: discover dotenv files: {}", e);
  auto by_rel = [](const auto& a, const auto& b) { return a.RelPath < b.RelPath; };
  // The walk order is not the order of whole paths: it visits "a/.env" before "a.b/.env", but "."
  // sorts before "/", so the sorted list has them the other way round.
  std::sort(out.Files.begin(), out.Files.end(), by_rel);
  std::sort(out.Ignored.begin(), out.Ignored.end(), by_rel);
  return out;
}

// --- the project import ---

Error ValidateProjectName(const std::string& name) {
  if (strutil::TrimSpace(name).empty()) return Errorf("{}: {} is empty", ErrInvalidMetadata(), "projects");
  ProfilePatch p;
  p.SetList(ProfileMember::kProjects, {name});
  auto n = NormalizeProfilePatch(p);
  if (!n.ok()) return n.error();
  return {};
}

Result<DotenvResult> ReadDiscoveredDotenv(const DiscoveredDotenv& d) {
  // O_NOFOLLOW makes the open fail if a link now stands at the file's name. The identity check
  // then uses the open descriptor, so the file compared is the file read.
  int fd = ::open(d.Path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fsutil::NewPathError("open", d.Path, fsutil::Errno(errno));
  fsutil::File f(fd, d.Path);
  auto info = f.Stat();
  if (!info.ok()) return info.error();
  if (!info->IsRegular() || d.info.ino == 0 || !fsutil::SameFile(*info, d.info))
    return Errorf("{}: changed after it was discovered", ErrDotenvFile());
  ZV_ASSIGN_OR_RETURN(std::string data, ReadLimited(f));
  // The result is returned only after the text has been overwritten, so this happens on a parse
  // failure too.
  auto parsed = ParseDotenv(data);
  std::fill(data.begin(), data.end(), '\0');
  return parsed;
}

namespace {

struct ParsedFile {
  DiscoveredDotenv file;
  DotenvResult parsed;
};

// The environment from the file name and, unless a project was named, the
// folder as the project; a text the profile rules refuse is left out.
ProfilePatch ImportedProfile(const std::string& project, const DiscoveredDotenv& d) {
  ProfilePatch out;
  if (!d.Environment.empty()) {
    ProfilePatch p;
    p.SetText(ProfileMember::kEnvironment, d.Environment);
    // Each member is normalised in a patch of its own, so a refused environment does not cost the
    // file its project.
    if (auto n = NormalizeProfilePatch(p); n.ok()) out[ProfileMember::kEnvironment] = (*n)[ProfileMember::kEnvironment];
  }
  if (project.empty() && !d.Project.empty()) {
    ProfilePatch p;
    p.SetList(ProfileMember::kProjects, {d.Project});
    if (auto n = NormalizeProfilePatch(p); n.ok()) out[ProfileMember::kProjects] = (*n)[ProfileMember::kProjects];
  }
  return out;
}

// A name that the rules refuse comes back in its raw patch, not dropped; ValidateProjectName is
// the call that reports such a name.
ProfilePatch ProjectPatch(const std::string& project) {
  ProfilePatch p;
  p.SetList(ProfileMember::kProjects, {project});
  auto n = NormalizeProfilePatch(p);
  return n.ok() ? *n : p;
}

// Builds the profile in the order the write uses, the import patch and then the named project, and
// treats any error from the check as a reason to refuse the key.
bool MetadataHoldsValue(const std::string& project, const DiscoveredDotenv& d, std::string_view value) {
  Profile profile = ApplyPatch(ImportedProfile(project, d), Profile{}, "import", "", Time{});
  if (!project.empty()) profile = ApplyPatch(ProjectPatch(project), profile, "local", "", Time{});
  return static_cast<bool>(CheckMetadataOmitsValue(Source{"dotenv", d.Path}, value, profile));
}

// The item is an index because res.Items still grows while planning; file may be a pointer because
// the list of parsed files is complete by then.
struct Planned {
  size_t item;
  const ParsedFile* file;
  std::string value;
};

}  // namespace

Result<ProjectImport> ImportDotenvProject(const ctx::Context& ctx, Store& store, const std::string& root,
                                          const std::string& creator, bool overwrite, bool dry_run,
                                          const std::string& project, bool no_hint) {
  ZV_ASSIGN_OR_RETURN(DotenvDiscovery found, DiscoverDotenvFiles(root));
  ProjectImport res;
  res.Root = found.Root;
  res.Ignored = found.Ignored;
  res.DryRun = dry_run;
  std::vector<ParsedFile> files;
  // Collects every place a key is defined, across all files, before any key is judged, since a
  // duplicate may sit in a later file.
  std::map<std::string, std::vector<std::string>> places;
  for (const DiscoveredDotenv& d : found.Files) {
    if (!NormalizeSource("dotenv", d.Path).ok()) {
      res.Ignored.push_back({d.RelPath, "path cannot be recorded as the source of an imported secret"});
      continue;
    }
    auto parsed = ReadDiscoveredDotenv(d);
    // One unreadable or changed file ends the whole import; nothing has been written yet.
    if (!parsed.ok()) return Errorf("secrets: read {}: {}", d.RelPath, parsed.error());
    res.Files.push_back({d.RelPath, d.Environment, d.Project, static_cast<int>(parsed->entries.size())});
    for (const DotenvEntry& e : parsed->entries)
      places[e.Key].push_back(fmt::format("{}:{}", d.RelPath, e.Line));
    files.push_back({d, std::move(*parsed)});
  }
  // The loop above may have appended to a list that discovery had already sorted.
  std::sort(res.Ignored.begin(), res.Ignored.end(),
            [](const IgnoredDotenv& a, const IgnoredDotenv& b) { return a.RelPath < b.RelPath; });

  std::vector<Planned> planned;
  for (const ParsedFile& f : files) {
    const auto& entries = f.parsed.entries;
    const auto& skips = f.parsed.skips;
    size_t ei = 0, si = 0;
    while (ei < entries.size() || si < skips.size()) {
      bool entry = si >= skips.size() || (ei < entries.size() && entries[ei].Line <= skips[si].Line);
      if (!entry) {
        const DotenvSkip& s = skips[si++];
        res.Items.push_back({s.Key, f.file.RelPath, s.Line, "skip", s.Reason});
        continue;
      }
      const DotenvEntry& e = entries[ei++];
      ProjectImportItem item{e.Key, f.file.RelPath, e.Line, "", ""};
      const auto& where = places[e.Key];
      // No definition wins: a key at ".env:3" and ".env.local:1" is skipped in both places, and
      // the reason names both. Two definitions within one file count the same way.
      if (where.size() > 1) {
        item.Action = "skip";
        item.Reason = fmt::format("defined {} times ({}); keep one definition and run the import again", where.size(),
                                  strutil::Join(where, ", "));
      } else if (MetadataHoldsValue(project, f.file, e.Value)) {
        item.Action = "skip";
        item.Reason = "refused: the file path, project or environment recorded with it contains the value";
      } else {
        auto described = store.Describe(ctx, e.Key);
        if (described.ok()) {
          item.Action = overwrite ? "replace" : "skip";
          if (!overwrite) item.Reason = ImportSkipReason(ErrRefExists());
        } else if (errors::Is(described.error(), ErrRefNotFound())) {
          item.Action = "import";
        } else {
          item.Action = "skip";
          item.Reason = ImportSkipReason(described.error());
        }
      }
      // The current size is the index the item takes in the next statement, so this must stay
      // ahead of that push.
      if (item.Action != "skip") planned.push_back({res.Items.size(), &f, e.Value});
      res.Items.push_back(std::move(item));
    }
  }
  if (dry_run) return res;

  for (Planned& p : planned) {
    ProjectImportItem& item = res.Items[p.item];
    ProfilePatch patch = ImportedProfile(project, p.file->file);
    // An import refreshes what an earlier import recorded and never
    // overrides what the user or another device recorded.
    if (auto existing = store.Describe(ctx, item.Ref); existing.ok()) {
      // Where a recorded field has an origin other than "import", the patch entry is reset to an
      // empty one, which drops the text derived from the file name or folder.
      for (ProfileMember m : {ProfileMember::kEnvironment, ProfileMember::kProjects}) {
        const auto& field = existing->Profile[m];
        if (field && field->origin != "import") patch[m] = PatchMember{};
      }
    }
    SetOptions opts;
    opts.Source = Source{"dotenv", p.file->file.Path};
    opts.Profiles.push_back({patch, "import"});
    if (!project.empty()) opts.Profiles.push_back({ProjectPatch(project), "local"});
    // A ref created between planning and this write is refused by the store, and the planned
    // "import" then turns into a skip.
    opts.IfNotExists = !overwrite;
    if (no_hint) opts.NoHint = true;
    Error err = store.Set(ctx, item.Ref, p.value, creator, opts);
    std::fill(p.value.begin(), p.value.end(), '\0');
    // The plan is corrected in place and the loop goes on; keys written earlier stay written.
    if (err) {
      item.Action = "skip";
      item.Reason = ImportSkipReason(err);
    }
  }
  return res;
}

}  // namespace zv::secrets
