/*
 * Delivers what a run produced, on two separate paths. For files, CopyOutputs checks the
 * destination, lets Scan list the run's folder under fixed limits, copies each listed file into a
 * staging folder with CopyOutput, and hands that folder to PublishStage. The list made by the scan
 * is a promise the copy is held to: a file whose size no longer matches is refused. For text,
 * RedactOutput repairs the encoding, redacts and then escapes, while the Neutralize helpers escape
 * names and audit fields that do not pass through a redactor here.
 */
#include "core/execbroker/outputs.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/execbroker/execbroker.h"
#include "core/execbroker/internal.h"
#include "core/execbroker/private.h"
#include "core/execbroker/snapshot.h"
#include "platform/diagnostics/redact.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/root.h"
#include "secrets/secrets/manifest.h"

namespace zv::execbroker {
namespace {

std::string Q(std::string_view s) { return strutil::Quote(s); }

zv::Error Denied(std::string detail, zv::Error cause = {}) {
  return MakeError(kCodeRequestDenied, std::move(detail), std::move(cause));
}
zv::Error Refused(std::string detail, zv::Error cause = {}) {
  return MakeError(kCodeSnapshotRefused, std::move(detail), std::move(cause));
}
zv::Error Limit(std::string detail) { return MakeError(kCodeLimitExceeded, std::move(detail)); }

// Tab and newline pass, but carriage return and escape do not. The ranges cover C0, DEL with C1
// (0x7f to 0x9f), the line and paragraph separators with the bidirectional embeddings and
// overrides (0x2028 to 0x202e), and the isolates (0x2066 to 0x2069).
bool Escaped(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7f && c <= 0x9f) || (c >= 0x2028 && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string ValidNeutral(std::string_view s) { return Neutralize(strutil::ToValidUTF8(s)); }

struct Entry {
  std::string rel;
  int64_t size = 0;
};

// Walks the tree depth first, dir and entry calling each other, and stops at the first error. root
// is held by reference, so it must outlive the scan.
struct Scan {
  const fsutil::Root& root;
  int64_t budget;
  std::vector<Entry> files;
  std::vector<std::string> skipped;
  // Counts links, directories and special files too, so a tree of empty folders still reaches a
  // limit.
  size_t entries = 0;
  int64_t total = 0;

  Status dir(const std::string& rel) {
    auto list = root.ReadDir(rel.empty() ? "." : rel);
    if (!list.ok()) return Refused(fmt::format("the run output {} cannot be read", Q(rel.empty() ? "." : rel)), list.error());
    std::vector<std::string> names;
    for (const fsutil::DirEntry& d : *list) names.push_back(d.name);
    // Sorting makes the copy order, and which entry trips a limit, independent of the order the
    // file system lists names in.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) ZV_TRY_STATUS(entry(rel.empty() ? n : rel + "/" + n));
    return {};
  }

  Status entry(const std::string& rel) {
    auto info = root.Lstat(rel);
    if (!info.ok()) return Refused(fmt::format("the run output {} cannot be read", Q(rel)), info.error());
    // Counted before the type is known. With a limit of 1024, entry 1024 passes and entry 1025
    // fails the whole scan.
    if (++entries > kMaxOutputEntries)
      return Limit(fmt::format("the run output holds more than {} entries; nothing was copied", kMaxOutputEntries));
    // Lstat describes the link itself, so a link is reported as skipped and its target is never
    // visited. A skipped entry does not fail the run.
    if (info->IsSymlink()) {
      skipped.push_back(rel);
      return {};
    }
    if (info->IsDir()) return dir(rel);
    // What remains here is neither link, directory nor regular file, for example a FIFO or a
    // socket.
    if (!info->IsRegular()) {
      skipped.push_back(rel);
      return {};
    }
    files.push_back(Entry{rel, info->size});
    // Sums the sizes seen by Lstat, before anything is read. A total equal to the budget passes;
    // one byte more is refused.
    total += info->size;
    if (files.size() > kMaxOutputFiles)
      return Limit(fmt::format("the run wrote more than {} output files; nothing was copied", kMaxOutputFiles));
    if (total > budget) return Limit(fmt::format("the run wrote more than {} output bytes; nothing was copied", budget));
    return {};
  }
};

// Looks at the open descriptor, not the path, so the file checked is the file later read. A count
// other than 1 is refused, including 0 for a file unlinked after it was opened.
Status CheckOutputFile(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoError("stat " + name);
  if (st.st_nlink != 1) return zv::Error::New(fmt::format("{} has {} hard links", name, st.st_nlink));
  return {};
}

// Copies one scanned file into the stage and returns its path, size and SHA-256. Problems with the
// source come back as Refused, problems on the destination side or during the transfer as Denied.
zv::Result<OutputFile> CopyOutput(const fsutil::Root& src, const fsutil::Root& stage, const Entry& e) {
  auto in = fsutil::OpenFileNoFollow(src, e.rel);
  if (!in.ok()) return Refused(fmt::format("the run output {} is not a regular file", Q(e.rel)), in.error());
  // A Status tests true when it holds an error, so this branch is the failure case.
  if (Status st = CheckOutputFile(in->file.fd(), e.rel))
    return Refused(fmt::format("the run output {} is linked to another file", Q(e.rel)), st);
  if (in->info.size != e.size) return Refused(fmt::format("the run output {} changed while it was copied", Q(e.rel)));
  const std::string parent = pathx::Dir(e.rel);
  std::optional<fsutil::Root> made;
  if (parent != "." && !parent.empty()) {
    // For "a/b/c.txt" the parent "a/b" is made under the stage with mode 0700, and "c.txt" is then
    // created relative to that directory.
    auto d = fsutil::OpenDescendantRootNoFollow(stage, parent, true, 0700);
    if (!d.ok()) return Denied(fmt::format("the output directory of {} cannot be created", Q(e.rel)), d.error());
    made.emplace(std::move(*d));
  }
  const fsutil::Root& dst = made ? *made : stage;
  // O_EXCL makes an existing name an error instead of overwriting it. Mode 0600 means the source's
  // execute bits are not carried over.
  auto out = dst.OpenFile(pathx::Base(e.rel), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!out.ok()) return Denied(fmt::format("the output {} cannot be created", Q(e.rel)), out.error());
  digest::Sha256 sum;
  int64_t copied = 0;
  zv::Error copyErr;
  std::string buf(65536, '\0');
  while (copied <= e.size) {
    // Asks for up to one byte more than the scan recorded, to notice growth without reading on
    // forever. For a size of 10 the first read wants 11 bytes: 11 received means the file grew,
    // while 10 followed by end of file is an exact match.
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), e.size + 1 - copied));
    const ssize_t n = ::read(in->file.fd(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copyErr = ErrnoError("read " + e.rel);
      break;
    }
    if (n == 0) break;
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    if (Status st = out->Write(chunk)) {
      copyErr = st;
      break;
    }
    // Hashes the same buffer that was just written, so the digest describes the copied bytes and
    // not a second read of the source.
    sum.Update(chunk);
    copied += n;
  }
  // Closed on the failure paths too, and its result is kept because a write error may surface only
  // at close. If both steps failed, both errors are reported.
  const zv::Error closed = out->Close();
  if (copyErr || closed) {
    std::vector<zv::Error> both;
    for (const zv::Error& x : {copyErr, closed})
      if (x) both.push_back(x);
    return Denied(fmt::format("the output {} cannot be copied", Q(e.rel)),
                  both.size() == 1 ? both[0] : zv::Error::Wrapping(copyErr.Message() + "\n" + closed.Message(), both));
  }
  // Catches a file that shrank, where end of file came early, as well as one that grew.
  if (copied != e.size) return Refused(fmt::format("the run output {} changed while it was copied", Q(e.rel)));
  return OutputFile{e.rel, copied, sum.HexDigest()};
}

// Makes a private folder next to the user's one, since rename cannot move a directory across file
// systems. For "/data/out" the name is "/data/.out.zv-stage-" followed by 16 hex digits from 8
// random bytes.
zv::Result<std::string> MakeStage(const std::string& userDir) {
  const std::string parent = pathx::Dir(userDir);
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char r[8];
    if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) break;
    std::string suffix;
    for (unsigned char c : r) suffix += fmt::format("{:02x}", c);
    const std::string stage = parent + "/." + pathx::Base(userDir) + ".zv-stage-" + suffix;
    if (::mkdir(stage.c_str(), 0700) == 0) {
      // mkdir applies the umask to its mode, so the exact mode is set afterwards and the owner
      // checked. On failure the new, still empty folder is removed again.
      if (Status st = ProtectPrivate(stage, 0700)) {
        ::rmdir(stage.c_str());
        return st;
      }
      return stage;
    }
    // Only a name collision is worth another random suffix; any other error would repeat.
    if (errno != EEXIST) break;
  }
  return ErrnoError("mkdir");
}

Status PublishStage(const std::string& stage, const std::string& userDir) {
  // Checked again because the copy took time and the destination may have changed since
  // CopyOutputs first looked.
  ZV_TRY_STATUS(CheckOutputDir(userDir));
  // rmdir removes only an empty directory, so a file added after the check makes publishing fail
  // instead of being lost. ENOENT is the normal case of a destination that did not exist.
  if (::rmdir(userDir.c_str()) != 0 && errno != ENOENT)
    return Denied(fmt::format("the output directory {} cannot be replaced", Q(userDir)), ErrnoError("rmdir"));
  if (::rename(stage.c_str(), userDir.c_str()) != 0)
    return Denied(fmt::format("the staged output cannot be moved to {}", Q(userDir)), ErrnoError("rename"));
  return {};
}

}  // namespace

std::optional<Redactor> NewRedactor(const std::string& home) {
  secrets::LoadedRedactor loaded = secrets::LoadReleasedValueRedactor(home);
  if (loaded.err) return std::nullopt;
  diagnostics::RedactionOptions opts;
  opts.Dynamic = loaded.redactor;
  // opts is captured by value because the redactor runs after this function has returned.
  return Redactor([opts](std::string_view text) { return diagnostics::RedactSecretsWithCounts(text, opts).text; });
}

Redactor WithEnvValues(Redactor inner, const std::map<std::string, std::string>& env) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Replacing short values such as "1" or "true" would garble ordinary text.
  for (const auto& [name, value] : env)
    if (value.size() >= 8) pairs.emplace_back(name, value);
  if (pairs.empty()) return inner;
  // Longest first matters when one value contains another: replacing "abcdefgh" before
  // "abcdefgh1234" would leave "1234" in the text. Equal lengths are ordered by name, so if two
  // variables share a value the marker names the alphabetically first one.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.second.size() != b.second.size() ? a.second.size() > b.second.size() : a.first < b.first;
  });
  return [inner = std::move(inner), pairs = std::move(pairs)](std::string_view text) {
    std::string out(text);
    for (const auto& [name, value] : pairs) out = strutil::ReplaceAll(out, value, "[redacted:env:" + name + "]");
    return inner ? inner(out) : out;
  };
}

// Redaction has to come before Neutralize: escaping rewrites control characters, and a secret
// containing one would no longer match its stored form.
std::string RedactOutput(std::string_view bytes, const Redactor& redactor) {
  std::string text = strutil::ToValidUTF8(bytes);
  if (redactor) text = redactor(text);
  return Neutralize(text);
}

std::string Neutralize(std::string_view text) {
  std::string out;
  size_t i = 0;
  bool changed = false;
  while (i < text.size()) {
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(text.substr(i), &cp);
    // A decode length of zero would stall the loop, so one byte is consumed. cp serves only the
    // Escaped test, and the byte itself is copied as it was.
    if (n == 0) {
      n = 1;
      cp = 0xFFFD;
    }
    if (Escaped(cp)) {
      if (!changed) out.assign(text.substr(0, i));
      changed = true;
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    } else if (changed) {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return changed ? out : std::string(text);
}

std::vector<std::string> NeutralizeAll(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const std::string& s : list) out.push_back(ValidNeutral(s));
  return out;
}

// Only the names change; size and digest still describe the copied file. An escaped name is for
// display and may differ from the name on disk.
std::vector<OutputFile> NeutralizeOutputs(const std::vector<OutputFile>& list) {
  std::vector<OutputFile> out = list;
  for (OutputFile& f : out) f.Name = ValidNeutral(f.Name);
  return out;
}

// Works on a copy and rewrites the listed fields only. A new text field taken from a script has to
// be added here to be escaped.
scriptaudit::Report NeutralizeAudit(const scriptaudit::Report& report) {
  scriptaudit::Report out = report;
  for (scriptaudit::Script& s : out.Scripts) {
    s.RelPath = ValidNeutral(s.RelPath);
    s.Shebang = ValidNeutral(s.Shebang);
    s.Entrypoint = ValidNeutral(s.Entrypoint);
    s.Dependencies = NeutralizeAll(s.Dependencies);
    for (scriptaudit::Finding& f : s.Findings) {
      f.Message = ValidNeutral(f.Message);
      f.Evidence = ValidNeutral(f.Evidence);
    }
  }
  return out;
}

Status CheckOutputDir(const std::string& path) {
  if (path.empty()) return {};
  if (!pathx::IsAbs(path)) return Denied(fmt::format("the output directory {} must be absolute", Q(path)));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means some parent component is not a directory; it falls through to the parent
    // check, which gives the clearer error.
    if (errno != ENOENT && errno != ENOTDIR)
      return Denied(fmt::format("the output directory {} cannot be inspected", Q(path)), ErrnoError("lstat"));
    struct stat pst {};
    // lstat is used here as well, so a parent that is itself a symbolic link is refused.
    if (::lstat(pathx::Dir(path).c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode))
      return Denied(fmt::format("the parent of output directory {} is not a directory", Q(path)));
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return Denied(fmt::format("the output path {} is not a directory (links are refused)", Q(path)));
  auto root = fsutil::Root::Open(path);
  if (!root.ok()) return Denied(fmt::format("the output directory {} cannot be read", Q(path)), root.error());
  auto entries = root->ReadDir(".");
  if (!entries.ok()) return Denied(fmt::format("the output directory {} cannot be read", Q(path)), entries.error());
  if (!entries->empty()) return Denied(fmt::format("the output directory {} is not empty", Q(path)));
  return {};
}

CopiedOutputs CopyOutputs(const std::string& runOut, const std::string& userDir, int64_t budget) {
  CopiedOutputs res;
  if ((res.err = CheckOutputDir(userDir))) return res;
  auto root = fsutil::Root::Open(runOut);
  if (!root.ok()) {
    res.err = Refused("the run output directory cannot be opened", root.error());
    return res;
  }
  Scan scan{*root, budget};
  res.err = scan.dir("");
  // Set before the error check, so the caller learns what was skipped even when the scan failed.
  res.skipped = scan.skipped;
  if (res.err) return res;
  auto stage = MakeStage(userDir);
  if (!stage.ok()) {
    res.err = Denied(fmt::format("a staging directory beside {} cannot be created", Q(userDir)), stage.error());
    return res;
  }
  // Wrapping the steps in a lambda gives every failure after the stage exists one exit, where the
  // stage is removed.
  auto done = [&]() -> Status {
    auto st = fsutil::Root::Open(*stage);
    if (!st.ok()) return Denied(fmt::format("the staging directory {} cannot be opened", Q(*stage)), st.error());
    for (const Entry& e : scan.files) {
      ZV_ASSIGN_OR_RETURN(OutputFile f, CopyOutput(*root, *st, e));
      res.files.push_back(std::move(f));
    }
    return PublishStage(*stage, userDir);
  }();
  if (done) {
    std::error_code ec;
    // The error code is ignored so that a failed cleanup does not hide the error that caused it.
    std::filesystem::remove_all(*stage, ec);
    // Files copied before the failure went with the stage, so they must not be reported as
    // delivered.
    res.files.clear();
    res.err = done;
  }
  return res;
}

}  // namespace zv::execbroker
