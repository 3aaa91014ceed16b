/*
 * Replaces secrets in session transcripts, or only reports what would be replaced. Redact finds
 * the targets and scans them all without writing; when applying, it then backs up each directory
 * holding a changed file and only after that rewrites those files. RedactFile serves both passes
 * through RedactLines, and in the rewrite it fills a temporary copy that is renamed over the
 * original once the file proves unchanged. TextRedactor applies the same redaction to a single
 * text in memory.
 */
#include "insight/sessionredact/sessionredact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/capture.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "platform/projectregistry/projectregistry.h"
#include "secrets/secrets/manifest.h"
#include "insight/sessions/jsonscan.h"
#include "insight/sessions/locations.h"
#include "insight/sessions/model.h"
#include "insight/sessions/sessions.h"

namespace zv::sessionredact {
namespace {

// One transcript to work on. root is the directory that holds path; it is where the temporary copy
// is made and the unit in which backups are taken.
struct Target {
  std::string project;
  std::string session;
  std::string root;
  std::string path;
};

// Formerly `userHome`.
Result<std::string> ReadUserHome() {
  std::string h = env::UserHome();
  if (h.empty()) return Errorf("session redaction: resolve home: {}", Error::New("$HOME is not defined"));
  return h;
}

// Used when the options name no home. An empty ZOLVANE_HOME counts as not set and falls back to
// the user's home.
Result<std::string> DefaultZolvaneHome() {
  if (std::string v = env::Get("ZOLVANE_HOME"); !v.empty()) return v;
  ZV_ASSIGN_OR_RETURN(std::string h, ReadUserHome());
  return pathx::Join({h, ".zolvane"});
}

Result<std::string> DefaultClaudeHome() {
  if (std::string v = env::TranscriptHomeOverride(runtimeinfo::kClaudeCode); !v.empty()) return v;
  ZV_ASSIGN_OR_RETURN(std::string h, ReadUserHome());
  return pathx::Join({h, ".claude"});
}

bool ValidJson(std::string_view s) { return sessions::jsonscan::Whole(s).ok(); }

// Reads a file line by line, each line whole with its line ending.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // False at the end; a read failure is the error.
  Result<bool> Next(std::string* line) {
    // The text is gathered over as many reads as it needs, so a line may be longer than the
    // buffer.
    line->clear();
    while (true) {
      if (pos_ == len_) {
        ssize_t n;
        do n = ::read(fd_, buf_, sizeof buf_);
        while (n < 0 && errno == EINTR);
        if (n < 0) return fsutil::Errno(errno);
        // Text left over at the end of the file is a last line without a newline: "a\nb" gives
        // "a\n", then "b", then false.
        if (n == 0) return !line->empty();
        pos_ = 0;
        len_ = static_cast<size_t>(n);
        // Counts bytes read from the file, not bytes handed out as lines. After the last line this
        // is the length of the content that was redacted, which RedactFile compares with the
        // file's size after the swap.
        read_ += len_;
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      size_t take = nl ? static_cast<const char*>(nl) - start + 1 : len_ - pos_;
      line->append(start, take);
      pos_ += take;
      if (nl) return true;
    }
  }
  int64_t BytesRead() const { return static_cast<int64_t>(read_); }

 private:
  int fd_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0, read_ = 0;
};

// Buffered writes into the temporary copy.
class Out {
 public:
  explicit Out(fsutil::File* f) : f_(f) {}
  Error Write(std::string_view s) {
    buf_.append(s);
    return buf_.size() >= (1u << 16) ? Flush() : Error{};
  }
  Error Flush() {
    if (buf_.empty()) return {};
    Error err = f_->Write(buf_);
    buf_.clear();
    return err;
  }

 private:
  fsutil::File* f_;
  std::string buf_;
};

// Redacts line by line and adds the counts to rep. With out null it only scans; otherwise it
// writes each line, changed or not, so that the copy is complete.
Error RedactLines(const ctx::Context& ctx, Lines& in, Out* out, const diagnostics::RedactionOptions& ro,
                  FileReport* rep) {
  std::string line;
  while (true) {
    // Checked for each line, so cancelling takes effect in the middle of a large file.
    if (Error err = ctx.Err()) return err;
    auto more = in.Next(&line);
    if (!more.ok()) return more.error();
    if (!*more) return {};
    rep->LinesScanned++;
    std::string_view body = sessions::TrimNewline(line);
    const bool was_json = !body.empty() && ValidJson(body);
    // Blank lines do not count as malformed. Malformed ones are still redacted, but without the
    // decodability check below, since they could not be decoded before either.
    if (!body.empty() && !was_json) rep->MalformedLines++;
    diagnostics::RedactionResult r = diagnostics::RedactSecretsWithCounts(line, ro);
    for (const auto& [kind, n] : r.counts)
      if (n > 0) rep->Replacements[kind] += n;
    if (r.text != line) {
      // A pattern that ate part of an escape would leave a line no reader
      // can decode: such a file is left as it is.
      if (was_json && !ValidJson(sessions::TrimNewline(r.text)))
        return Error::New(fmt::format(
            "redaction would leave line {} undecodable; file left untouched", rep->LinesScanned));
      rep->Changed = true;
    }
    if (out != nullptr)
      if (Error err = out->Write(r.text)) return err;
  }
}

// Removes a temporary file on every way out unless it was moved in place.
struct RemoveUnlessMoved {
  const fsutil::Root& root;
  const std::string& rel;
  bool moved = false;
  ~RemoveUnlessMoved() {
    if (!moved) (void)root.Remove(rel);
  }
};

// Formerly `sameFile`.
bool IsSameFile(const fsutil::FileInfo& a, const fsutil::FileInfo& b) {
  return fsutil::SameFile(a, b) && a.size == b.size && a.mtime == b.mtime;
}

// Puts the original's whole content (what it held and what was appended)
// back in place of the rewritten copy.
Error PutBack(const fsutil::Root& root, const std::string& name, int src_fd, uint32_t perm) {
  // Goes through a temporary file and a rename as well, so a failed copy never leaves a
  // half-written transcript under the real name.
  auto tmp = fsutil::CreateAtomicTempInRoot(root, ".", "session-redact");
  if (!tmp.ok()) return tmp.error();
  RemoveUnlessMoved cleanup{root, tmp->rel};
  char buf[65536];
  off_t off = 0;
  while (true) {
    // pread takes its own offset and so starts from the beginning, although Lines has already
    // moved the descriptor's position to the end.
    ssize_t n = ::pread(src_fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fsutil::Errno(errno);
    if (n == 0) break;
    if (Error err = tmp->file.Write(std::string_view(buf, static_cast<size_t>(n)))) return err;
    off += n;
  }
  if (Error err = tmp->file.Sync()) return err;
  if (Error err = tmp->file.Chmod(perm)) return err;
  if (Error err = tmp->file.Close()) return err;
  if (Error err = root.Rename(tmp->rel, name)) return err;
  cleanup.moved = true;
  return {};
}

// With rewrite false this only scans. With rewrite true the original keeps its name and content
// until the rename, so an error before that point leaves it as it was.
Result<FileReport> RedactFile(const ctx::Context& ctx, bool rewrite, const Target& t,
                              const diagnostics::RedactionOptions& ro) {
  if (Error err = ctx.Err()) return err;
  // Taken before the first read; a change made while the copy is being written then shows in the
  // comparison with the second look below.
  auto before = fsutil::Stat(t.path);
  if (!before.ok()) return before.error();
  if (!before->IsRegular()) return Error::New("not a regular file");
  int fd = ::open(t.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fsutil::NewPathError("open", t.path, fsutil::Errno(errno));
  fsutil::File src(fd, t.path);
  FileReport rep;
  rep.ProjectID = t.project;
  rep.SessionID = t.session;
  rep.Path = t.path;
  Lines in(fd);
  if (!rewrite) {
    if (Error err = RedactLines(ctx, in, nullptr, ro, &rep)) return err;
    return rep;
  }
  auto root = fsutil::Root::Open(t.root);
  if (!root.ok()) return root.error();
  const std::string name = pathx::Base(t.path);
  auto tmp = fsutil::CreateAtomicTempInRoot(*root, ".", "session-redact");
  if (!tmp.ok()) return tmp.error();
  RemoveUnlessMoved cleanup{*root, tmp->rel};
  Out out(&tmp->file);
  if (Error err = RedactLines(ctx, in, &out, ro, &rep)) return err;
  if (Error err = out.Flush()) return err;
  // Nothing to replace: the temporary copy is removed by cleanup and the original is not touched.
  if (!rep.Changed) return rep;
  // Content and permissions are settled before the rename, so the new file never appears under the
  // real name incomplete or with the temporary file's mode.
  if (Error err = tmp->file.Sync()) return err;
  if (Error err = tmp->file.Chmod(before->Perm())) return err;
  if (Error err = tmp->file.Close()) return err;
  if (Error err = fault::Hit(kBeforeSwapPoint)) return err;
  auto again = fsutil::Stat(t.path);
  if (!again.ok()) return Errorf("recheck session file: {}", again.error());
  if (!IsSameFile(*before, *again))
    return Error::New("session file changed during redaction; aborting to avoid overwriting active writes");
  if (Error err = root->Rename(tmp->rel, name)) return err;
  cleanup.moved = true;
  // An append that landed between the check and the swap went to the
  // original, which is still open here: put it back whole.
  auto now = src.Stat();
  // The open descriptor still leads to the original after the rename. If 5000 bytes were read and
  // it now holds 5200, the 200 added bytes are missing from the copy, so the original has to
  // return.
  if (now.ok() && now->size != in.BytesRead()) {
    if (Error err = PutBack(*root, name, fd, before->Perm())) return err;
    return Error::New("session file grew during the swap; original put back, nothing redacted");
  }
  return rep;
}

// Fills targets with the sessions to redact and skipped with those that could not be used. A bad
// project or a malformed requested id fails the whole call, while trouble with a single file or
// folder is only noted.
Error ResolveTargets(const ctx::Context& ctx, const std::string& home, const std::string& claude,
                     const Options& o, std::vector<Target>* targets, std::vector<SkippedFile>* skipped) {
  ZV_ASSIGN_OR_RETURN(std::vector<projectregistry::Entry> projects,
                      sessions::ResolveProjects(ctx, home, o.Projects, "session redaction:"));
  std::set<std::string> ids;
  for (const std::string& id : o.Sessions) {
    if (Error err = sessions::ValidateSessionID(id)) return err;
    // A set, so an id asked for twice is looked up once.
    ids.insert(id);
  }
  for (const projectregistry::Entry& p : projects) {
    if (Error err = ctx.Err()) return err;
    auto add = [&](const std::string& id, const std::string& path) {
      targets->push_back({p.Name, id, pathx::Dir(path), path});
    };
    if (ids.empty()) {
      // Kept per project: an id found in a second sessions folder of the same project is passed
      // over, while another project may have the same id.
      std::set<std::string> seen;
      for (const std::string& dir : sessions::ProjectSessionsDirs(claude, p.Dir)) {
        std::vector<std::string> names;
        {
          auto root = fsutil::Root::Open(dir);
          if (!root.ok()) {
            // A sessions folder that does not exist is normal and goes unmentioned; other failures
            // to open one are reported.
            if (!fsutil::IsNotExist(root.error())) skipped->push_back({dir, root.error().Message()});
            continue;
          }
          auto entries = root->ReadDir(".");
          if (!entries.ok()) {
            skipped->push_back({dir, entries.error().Message()});
            continue;
          }
          for (const fsutil::DirEntry& e : *entries) {
            auto li = root->Lstat(e.name);
            if (li.ok() && li->IsDir()) continue;
            if (strutil::HasSuffix(e.name, ".jsonl")) names.push_back(e.name);
          }
          std::sort(names.begin(), names.end());
        }
        for (const std::string& n : names) {
          std::string id = n.substr(0, n.size() - 6);
          if (Error err = sessions::ValidateSessionID(id)) {
            skipped->push_back({pathx::Join({dir, n}), err.Message()});
            continue;
          }
          if (!seen.insert(id).second) continue;
          auto path = sessions::ResolveSessionFilePath(claude, p.Dir, id);
          if (!path.ok()) {
            skipped->push_back({pathx::Join({dir, n}), path.error().Message()});
            continue;
          }
          add(id, *path);
        }
      }
    } else {
      // Each requested id is looked up in each selected project, so an id that belongs to one of
      // three projects also leaves two skipped entries.
      for (const std::string& id : ids) {
        auto path = sessions::ResolveSessionFilePath(claude, p.Dir, id);
        if (!path.ok()) {
          skipped->push_back({id, path.error().Message()});
          continue;
        }
        auto st = fsutil::Stat(*path);
        if (!st.ok()) {
          skipped->push_back({*path, "session file not found"});
          continue;
        }
        add(id, *path);
      }
    }
  }
  // A fixed order by project, then session, which the scan and the report's file list follow.
  std::sort(targets->begin(), targets->end(), [](const Target& a, const Target& b) {
    if (a.project != b.project) return a.project < b.project;
    return a.session < b.session;
  });
  return {};
}

json::Value Counts(const std::map<std::string, int>& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.Set(k, v);
  return json::Value(std::move(o));
}

}  // namespace

json::Value Report::ToJSON() const {
  json::Object o;
  o.Set("schema_version", SchemaVersion);
  o.Set("dry_run", DryRun);
  o.Set("files_scanned", FilesScanned);
  o.Set("files_changed", FilesChanged);
  o.Set("replacements", Counts(Replacements));
  // "skipped" and "backups" appear only when they have entries; "files" and "replacements" are
  // written even when empty.
  if (!Skipped.empty()) {
    json::Array a;
    for (const SkippedFile& s : Skipped) a.push_back(json::Value(json::Object{{"path", s.Path}, {"reason", s.Reason}}));
    o.Set("skipped", json::Value(std::move(a)));
  }
  if (!Backups.empty()) {
    json::Array a;
    for (const BackupRef& b : Backups)
      a.push_back(json::Value(json::Object{{"id", b.ID}, {"path", b.Path}, {"root_path", b.RootPath}}));
    o.Set("backups", json::Value(std::move(a)));
  }
  json::Array files;
  for (const FileReport& f : Files) {
    json::Object fo;
    fo.Set("project_id", f.ProjectID);
    fo.Set("session_id", f.SessionID);
    fo.Set("path", f.Path);
    fo.Set("lines_scanned", f.LinesScanned);
    fo.Set("malformed_lines", f.MalformedLines);
    fo.Set("changed", f.Changed);
    fo.Set("replacements", Counts(f.Replacements));
    files.push_back(json::Value(std::move(fo)));
  }
  o.Set("files", json::Value(std::move(files)));
  return json::Value(std::move(o));
}

// Returns the counts of the first, read-only pass in both modes, so without Apply they tell what
// would change. In that pass a file's failure is noted and the run goes on; a failed backup or
// rewrite ends it with an error.
Result<Report> Redact(const ctx::Context& ctx, Options o) {
  if (o.Apply && !o.ConfirmApply)
    return Error::New("session redaction: apply requires explicit confirmation");
  std::string home = o.ZolvaneHome, claude = o.ClaudeHome;
  if (home.empty()) {
    ZV_ASSIGN_OR_RETURN(home, DefaultZolvaneHome());
  }
  if (claude.empty()) {
    ZV_ASSIGN_OR_RETURN(claude, DefaultClaudeHome());
  }
  secrets::LoadedRedactor released = secrets::LoadReleasedValueRedactor(home);
  std::vector<Target> targets;
  Report rep;
  rep.DryRun = !o.Apply;
  if (Error err = ResolveTargets(ctx, home, claude, o, &targets, &rep.Skipped)) return err;
  // Unreadable manifests do not stop the run here; the report says which check was not made.
  // NewTextRedactor treats the same failure as an error.
  if (released.err) {
    rep.Skipped.push_back({pathx::Join({home, "diagnostics", "manifests"}),
                           "release manifests unreadable; values the secrets vault released were "
                           "not checked: " +
                               released.err.Message()});
  }
  diagnostics::RedactionOptions ro;
  ro.RedactEmails = o.RedactEmails;
  ro.Dynamic = released.redactor;
  // Groups changed files by directory, so each directory is backed up once however many of its
  // files change. The pointers lead into targets, which must not grow or be reordered from here
  // on.
  std::map<std::string, std::vector<const Target*>> changed;
  for (const Target& t : targets) {
    auto fr = RedactFile(ctx, false, t, ro);
    if (!fr.ok()) {
      rep.Skipped.push_back({t.path, fr.error().Message()});
      continue;
    }
    rep.FilesScanned++;
    for (const auto& [k, n] : fr->Replacements) rep.Replacements[k] += n;
    if (fr->Changed) {
      rep.FilesChanged++;
      changed[t.root].push_back(&t);
    }
    rep.Files.push_back(std::move(*fr));
  }
  if (!o.Apply || rep.FilesChanged == 0) return rep;
  // All backups are finished before the first rewrite, so a failed or empty one ends the run with
  // every transcript still untouched.
  for (const auto& [root, _] : changed) {
    backups::SnapshotDirOptions so;
    so.Label = "pre-session-redact";
    auto id = backups::SnapshotDir(ctx, root, so);
    if (!id.ok()) return Errorf("session redaction: backup {}: {}", root, id.error());
    if (id->empty()) return Error::New(fmt::format("session redaction: backup {} was empty", root));
    rep.Backups.push_back({*id, pathx::Join({home, "backups", *id}), root});
  }
  for (const auto& [root, list] : changed) {
    for (const Target* t : list) {
      auto fr = RedactFile(ctx, true, *t, ro);
      // Stops at the first failure; files already swapped earlier in the loop stay redacted.
      if (!fr.ok()) return Errorf("session redaction: rewrite {}: {}", t->path, fr.error());
    }
  }
  return rep;
}

// The only way to get a redactor that knows the released values, and it refuses to give one when
// the manifests cannot be read.
Result<TextRedactor> NewTextRedactor(const std::string& home) {
  secrets::LoadedRedactor r = secrets::LoadReleasedValueRedactor(home);
  if (r.err)
    return Errorf("session redaction: release manifests unreadable; values the secrets vault released cannot be checked: {}",
                  r.err);
  TextRedactor t;
  t.released_ = r.redactor;
  return t;
}

// Returns the redacted text and the number of replacements by kind, leaving out kinds with none.
// E-mail addresses are always replaced here, whereas the file redaction leaves that to its
// options.
std::pair<std::string, std::map<std::string, int>> TextRedactor::Redact(std::string_view text) const {
  diagnostics::RedactionOptions ro;
  ro.RedactEmails = true;
  ro.Dynamic = released_;
  diagnostics::RedactionResult r = diagnostics::RedactSecretsWithCounts(text, ro);
  std::map<std::string, int> counts;
  for (const auto& [k, n] : r.counts)
    if (n > 0) counts[k] = n;
  return {std::move(r.text), std::move(counts)};
}

}  // namespace zv::sessionredact
