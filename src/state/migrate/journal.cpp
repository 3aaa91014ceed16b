/*
 * Saves the earlier state of files as a JSON document and puts that state back on request. Capture
 * turns each operation's target into an entry, WriteJournal encodes the whole list, and
 * ReadJournal turns either stored form back into entries. A restore works through the entries
 * first and removes created folders afterwards, since a folder can go only once its files are
 * gone. The file on disk is the only link between a capture and a later restore. The target root
 * is worked out from the journal's own location, so a journal moved elsewhere would restore
 * against another root.
 */
#include "state/migrate/journal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/fault/fault.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "state/migrate/paths.h"

namespace zv::migrate {
namespace {

constexpr std::string_view kJournalPrefix = ".migrate-journal-";
constexpr std::string_view kJournalSuffix = ".json";
// Where earlier builds wrote the preference import's journal.
constexpr std::string_view kEarlierJournalDir = ".migrate";

std::string Base64Encode(std::string_view in) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so the padding has to be cut off by hand.
// For "QQ==" the buffer is 3 bytes, n is 3, pad is 2, and one byte, "A", remains. Empty text gives
// empty content.
Result<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return Error::New("bad base64 length");
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return Error::New("bad base64 text");
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Accepts lowercase digits only; an uppercase digit gives -1, which FromHex reports as an error.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Result<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return Error::New("odd hex length");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return Error::New("bad hex digit");
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Leaves out members that hold their empty value, because EntryFromJSON fills the same default
// when they are missing. A member added here needs its reader there, or it is lost when a journal
// is read back.
json::Value EntryJSON(const JournalEntry& e) {
  json::Object o;
  o.Set("relPath", e.RelPath);
  o.Set("targetPath", e.TargetPath);
  o.Set("opKind", e.OpKind);
  o.Set("absent", e.Absent);
  if (!e.Content.empty()) o.Set("content", Base64Encode(e.Content));
  // Zero stands for "no mode recorded", which a restore turns into 0644.
  if (e.Mode != 0) o.Set("mode", static_cast<unsigned long long>(e.Mode));
  if (e.ModTime) o.Set("modTime", timefmt::FormatRFC3339NanoUTC(*e.ModTime));
  if (!e.CreatedDirs.empty()) {
    json::Array dirs;
    for (const std::string& d : e.CreatedDirs) dirs.push_back(json::Value(d));
    o.Set("createdDirs", json::Value(std::move(dirs)));
  }
  if (!e.AppliedSha256.empty()) o.Set("appliedSha256", e.AppliedSha256);
  return json::Value(std::move(o));
}

Result<JournalEntry> EntryFromJSON(const json::Value& v) {
  JournalEntry e;
  if (!v.is_object()) return Error::New("entry is not an object");
  // The form is chosen per entry, not per document: an entry counts as the earlier form only when
  // it has "path" and lacks "targetPath".
  if (v.Get("targetPath") == nullptr && v.Get("path") != nullptr) {
    // The earlier builds' form: path, operation, existed, content_hex.
    e.TargetPath = v.GetString("path");
    e.RelPath = pathx::Base(e.TargetPath);
    e.OpKind = v.GetString("operation");
    const json::Value* existed = v.Get("existed");
    // The sense flips between the forms: "existed" true means Absent false. A missing or
    // non-boolean "existed" therefore reads as absent, and restoring such an entry removes the
    // file.
    e.Absent = !(existed != nullptr && existed->is_bool() && existed->as_bool());
    auto content = FromHex(v.GetString("content_hex"));
    if (!content.ok()) return content.error();
    e.Content = std::move(content).value();
    return e;
  }
  e.RelPath = v.GetString("relPath");
  e.TargetPath = v.GetString("targetPath");
  e.OpKind = v.GetString("opKind");
  const json::Value* absent = v.Get("absent");
  // Here a missing or non-boolean value reads as present, the opposite default from the earlier
  // form.
  e.Absent = absent != nullptr && absent->is_bool() && absent->as_bool();
  auto content = Base64Decode(v.GetString("content"));
  if (!content.ok()) return content.error();
  e.Content = std::move(content).value();
  if (const json::Value* m = v.Get("mode")) {
    uint64_t mode = 0;
    // Checked before the narrowing cast below, which would otherwise drop the high bits of a large
    // number without notice.
    if (!m->GetUint64(&mode) || mode > UINT32_MAX) return Error::New("bad mode");
    e.Mode = static_cast<uint32_t>(mode);
  }
  if (const std::string t = v.GetString("modTime"); !t.empty()) {
    auto when = timefmt::ParseRFC3339(t);
    if (!when.ok()) return when.error();
    e.ModTime = *when;
  }
  if (const json::Value* dirs = v.Get("createdDirs"); dirs != nullptr && dirs->is_array()) {
    for (const json::Value& d : dirs->as_array())
      if (d.is_string()) e.CreatedDirs.push_back(d.as_string());
  }
  // When this is missing the digest stays empty, and RestoreEntry then skips its check for later
  // changes.
  e.AppliedSha256 = v.GetString("appliedSha256");
  return e;
}

// The digest of the regular file rel below root, none when nothing (or not
// a regular file) is there.
std::optional<std::string> DigestInRoot(const fsutil::Root& root, const std::string& rel) {
  auto f = root.OpenFile(rel, O_RDONLY, 0);
  // Every failure, unreadable files included, becomes "none". RestoreEntry treats none as a
  // changed file, so a file that cannot be checked is not overwritten.
  if (!f.ok()) return std::nullopt;
  auto info = f->Stat();
  if (!info.ok() || !info->IsRegular()) return std::nullopt;
  auto d = digest::Sha256Fd(f->fd(), rel);
  if (!d.ok()) return std::nullopt;
  return *d;
}

// Whether the path already holds what the entry records, so restoring it
// writes nothing. Only looks; a final link is never followed.
bool AlreadyRestored(const JournalEntry& e) {
  auto look = fsutil::LstatIfPresent(e.TargetPath);
  if (!look.ok()) return false;
  // For an absent entry the state is reached only when nothing stands at the path; a folder or a
  // link there still counts as something.
  if (e.Absent) return !look->has_value();
  if (!look->has_value() || !(*look)->IsRegular()) return false;
  // Must match the mode RestoreEntry sets, or a restored file would look unrestored on the next
  // run and be written again.
  const uint32_t want_mode = e.Mode != 0 ? (e.Mode & 07777) : 0644;
  if ((*look)->Perm() != want_mode || (*look)->size != static_cast<int64_t>(e.Content.size()))
    return false;
  auto f = fsutil::OpenRead(e.TargetPath, /*no_follow=*/true);
  if (!f.ok()) return false;
  // One byte more than expected is requested, so a file that grew after the size check compares as
  // different instead of matching on its first part.
  auto bytes = f->ReadAll(e.Content.size() + 1);
  return bytes.ok() && *bytes == e.Content;
}

// Brings one path back to its recorded state. The order of the checks matters: leftovers are
// swept, a finished entry ends early, then the location and the digest are checked, and only after
// that is anything at the path changed.
Error RestoreEntry(const fsutil::Root& root, const std::string& root_path, const JournalEntry& e) {
  auto rel = pathx::Rel(root_path, pathx::Clean(e.TargetPath));
  const bool inside = pathx::IsAbs(e.TargetPath) && rel.ok() && pathx::IsLocal(*rel);
  // Done before the early return below, so temporary copies from an interrupted run go even when
  // the file itself needs no work.
  if (inside) RemoveLeftTemps(root, pathx::Dir(*rel), pathx::Base(*rel));
  // Comes before the digest check because a file that was already put back no longer has the
  // digest the migration left. Without this, a second restore of the same journal would report its
  // own earlier work as a foreign change.
  if (AlreadyRestored(e)) return {};
  if (!inside)
    return Errorf("restore: {}: {} lies outside target root {}", ErrPathTraversal(), e.TargetPath,
                  root_path);
  if (!e.AppliedSha256.empty()) {
    auto now = DigestInRoot(root, *rel);
    // A file deleted since the migration has no digest and is reported as changed too, unless
    // absence was the recorded state, which has already returned above.
    if (!now || *now != e.AppliedSha256)
      return Error::New(fmt::format(
          "restore: {} changed since the migration wrote it; left as it is", e.TargetPath));
  }
  if (e.Absent) {
    Error rm = root.Remove(*rel);
    // A file that vanished since the look above is already in the wanted state, so that error is
    // not a failure.
    if (rm && !fsutil::IsNotExist(rm)) return Errorf("restore: remove {}: {}", e.TargetPath, rm);
    return {};
  }
  const std::string dir = pathx::Dir(*rel);
  // The parent may have been removed since the capture. A target directly in the root has "." here
  // and needs no folder.
  if (dir != ".") {
    if (Error mk = root.MkdirAll(dir, 0755)) return Errorf("restore: mkdir {}: {}", dir, mk);
  }
  // The copy is made in the target's own folder, so the rename stays within one directory and
  // replaces the file in one step.
  auto tmp = fsutil::CreateAtomicTempInRoot(root, dir == "." ? "" : dir, pathx::Base(*rel));
  if (!tmp.ok()) return Errorf("restore: write {}: {}", e.TargetPath, tmp.error());
  // Each step runs only while w holds no error. Content and mode are synced before the rename, so
  // the final name should not come to point at a half-written file after a crash.
  Error w = tmp->file.Write(e.Content);
  if (!w) w = tmp->file.Chmod(e.Mode != 0 ? (e.Mode & 07777) : 0644);
  if (!w) w = tmp->file.Sync();
  // Close runs whatever happened before, but its error is kept only when no earlier step failed,
  // so the first cause is the one reported.
  if (Error c = tmp->file.Close(); !w) w = c;
  if (!w) w = fault::Hit("migrate.restore.rename");
  if (w) {
    (void)root.Remove(tmp->rel);
    return Errorf("restore: write {}: {}", e.TargetPath, w);
  }
  if (Error r = fsutil::RenameReplacingInRoot(root, tmp->rel, *rel)) {
    (void)root.Remove(tmp->rel);
    return Errorf("restore: rename {}: {}", e.TargetPath, r);
  }
  // Set after the rename, on the final path. A failure here is reported although content and mode
  // are already back.
  if (e.ModTime) {
    if (Error t = root.SetTimes(*rel, *e.ModTime))
      return Errorf("restore: chtimes {}: {}", e.TargetPath, t);
  }
  return {};
}

std::string EncodeJournal(const std::string& plan_id, const std::vector<JournalEntry>& entries) {
  // An empty list is written as null rather than [], and ReadJournal accepts null as no entries.
  json::Value list;  // null when empty
  if (!entries.empty()) {
    json::Array a;
    a.reserve(entries.size());
    for (const JournalEntry& e : entries) a.push_back(EntryJSON(e));
    list = json::Value(std::move(a));
  }
  json::Object doc;
  doc.Set("planId", plan_id);
  doc.Set("entries", std::move(list));
  json::EncodeOptions opts;
  opts.indent = "  ";
  return json::Encode(json::Value(std::move(doc)), opts);
}

// The length must exceed both parts together, so a name with an empty plan id,
// ".migrate-journal-.json", does not count, and prefix and suffix cannot overlap.
bool IsJournalName(std::string_view name) {
  return name.size() > kJournalPrefix.size() + kJournalSuffix.size() &&
         strutil::HasPrefix(name, kJournalPrefix) && strutil::HasSuffix(name, kJournalSuffix);
}

}  // namespace

std::string JournalFileName(const std::string& plan_id) {
  return std::string(kJournalPrefix) + plan_id + std::string(kJournalSuffix);
}

std::string MetadataDir(const std::string& target_dir) {
  return pathx::Join({target_dir, ".zolvane"});
}

// Climbs from the parent of path until something exists. With only /a present, /a/b/c/f gives
// /a/b/c and then /a/b. Must run before the migration creates folders, or none would be found
// missing.
std::vector<std::string> NonExistentAncestors(const std::string& path) {
  std::vector<std::string> out;
  std::string dir = pathx::Dir(path);
  while (true) {
    auto look = fsutil::Lstat(dir);
    // An error other than "not found" also ends the climb: a folder that cannot be examined is not
    // listed as missing, so a restore will not try to remove it.
    if (look.ok() || !fsutil::IsNotExist(look.error())) break;
    out.push_back(dir);
    const std::string parent = pathx::Dir(dir);
    // The top of the path is its own parent; without this test the loop would not end there.
    if (parent == dir) break;
    dir = parent;
  }
  return out;
}

Result<JournalEntry> CapturePreImage(const Operation& op) {
  JournalEntry e;
  e.RelPath = op.RelPath;
  e.TargetPath = op.TargetPath;
  e.OpKind = op.Op;
  auto look = fsutil::Lstat(op.TargetPath);
  if (!look.ok()) {
    // Only a definite "not found" may be recorded as absent. Treating another error that way would
    // make a restore delete a file that did exist.
    if (!fsutil::IsNotExist(look.error()))
      return Errorf("journal: stat {}: {}", op.TargetPath, look.error());
    e.Absent = true;
    e.CreatedDirs = NonExistentAncestors(op.TargetPath);
    return e;
  }
  if (look->IsDir()) {
    e.Absent = true;
    return e;
  }
  if (look->IsSymlink())
    return Errorf("{}: journal target {} is a symlink", ErrPathTraversal(), op.TargetPath);
  // The look above and this open are separate steps, so no_follow covers a link put at the path
  // between them.
  auto f = fsutil::OpenRead(op.TargetPath, /*no_follow=*/true);
  if (!f.ok()) return Errorf("journal: read pre-image {}: {}", op.TargetPath, f.error());
  auto bytes = f->ReadAll();
  if (!bytes.ok()) return Errorf("journal: read pre-image {}: {}", op.TargetPath, bytes.error());
  e.Content = std::move(bytes).value();
  e.Mode = look->Perm();
  e.ModTime = look->mtime;
  return e;
}

Result<std::string> WriteJournal(const std::string& target_dir, const std::string& plan_id,
                                 const std::vector<JournalEntry>& entries) {
  auto dir = MigrationMetadataDir(target_dir, true);
  if (!dir.ok()) return Errorf("journal: create dir: {}", dir.error());
  const std::string path = pathx::Join({*dir, JournalFileName(plan_id)});
  if (Error f = fault::Hit("migrate.journal.write")) return Errorf("journal: write: {}", f);
  if (Error w = fsutil::WriteFileAtomicDurable(path, EncodeJournal(plan_id, entries), 0600))
    return Errorf("journal: write: {}", w);
  return path;
}

Result<std::string> CaptureRollbackJournal(const std::string& target_dir,
                                           const std::string& plan_id,
                                           const std::vector<std::string>& paths) {
  std::vector<JournalEntry> entries;
  for (const std::string& p : paths) {
    Operation op;
    op.Op = std::string(kOpUpdate);
    op.RelPath = pathx::Base(p);
    op.TargetPath = p;
    auto e = CapturePreImage(op);
    if (!e.ok()) return e.error();
    entries.push_back(std::move(e).value());
  }
  return WriteJournal(target_dir, plan_id, entries);
}

Result<RollbackJournal> ReadJournal(const std::string& journal_path) {
  auto data = fsutil::ReadFile(journal_path);
  if (!data.ok()) return Errorf("restore: read journal: {}", data.error());
  auto doc = json::Decode(*data);
  if (!doc.ok()) return Errorf("restore: parse journal: {}", doc.error());
  if (!doc->is_object()) return Error::New("restore: parse journal: not an object");
  RollbackJournal j;
  // The earlier form spells the key plan_id; it is consulted only when planId is missing
  // altogether.
  j.PlanID = doc->Get("planId") != nullptr ? doc->GetString("planId") : doc->GetString("plan_id");
  const json::Value* entries = doc->Get("entries");
  if (entries != nullptr && entries->is_array()) {
    for (const json::Value& v : entries->as_array()) {
      auto e = EntryFromJSON(v);
      // One bad entry refuses the whole journal, so a restore does not begin with a list known to
      // be incomplete.
      if (!e.ok()) return Errorf("restore: parse journal: {}", e.error());
      j.Entries.push_back(std::move(e).value());
    }
  } else if (entries != nullptr && !entries->is_null()) {
    return Error::New("restore: parse journal: entries is not a list");
  }
  return j;
}

std::vector<JournalEntry> LoadJournalEntries(const std::string& target_dir,
                                             const std::string& plan_id) {
  auto dir = MigrationMetadataDir(target_dir, false);
  if (!dir.ok()) return {};
  auto j = ReadJournal(pathx::Join({*dir, JournalFileName(plan_id)}));
  // The id inside the document must agree with the one in the file name; otherwise the entries
  // belong to another plan and must not be extended.
  if (!j.ok() || j->PlanID != plan_id) return {};
  return std::move(j->Entries);
}

void RemoveJournal(const std::string& target_dir, const std::string& plan_id) {
  auto dir = MigrationMetadataDir(target_dir, false);
  if (dir.ok()) DiscardRollbackJournal(pathx::Join({*dir, JournalFileName(plan_id)}));
}

void DiscardRollbackJournal(const std::string& journal_path) {
  if (strutil::TrimSpace(journal_path).empty()) return;
  ::unlink(journal_path.c_str());
}

Result<FoundJournal> FindLatestJournal(const std::string& target_dir) {
  std::vector<std::string> dirs;
  if (auto meta = MigrationMetadataDir(target_dir, false); meta.ok()) dirs.push_back(*meta);
  // The earlier builds' folder, only when it is a real folder.
  const std::string earlier = pathx::Join({pathx::Clean(target_dir), kEarlierJournalDir});
  if (auto look = fsutil::Lstat(earlier); look.ok() && look->IsDir()) dirs.push_back(earlier);
  std::vector<std::pair<std::string, std::string>> names;  // name, path
  for (const std::string& dir : dirs) {
    auto root = fsutil::Root::Open(dir);
    if (!root.ok()) {
      // A folder that vanished since it was listed is skipped, while another failure to open it
      // ends the search, since the newest journal might be inside.
      if (fsutil::IsNotExist(root.error())) continue;
      return Errorf("rollback: glob journals: {}", root.error());
    }
    auto listing = root->ReadDir(".");
    if (!listing.ok()) return Errorf("rollback: glob journals: {}", listing.error());
    for (const fsutil::DirEntry& d : *listing)
      if (IsJournalName(d.name)) names.emplace_back(d.name, pathx::Join({dir, d.name}));
  }
  // Being stable, the sort keeps the metadata folder's journal ahead of one with the same name in
  // the earlier folder.
  std::stable_sort(names.begin(), names.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  FoundJournal best;
  std::chrono::system_clock::time_point best_time;
  for (const auto& [name, path] : names) {
    auto info = fsutil::Stat(path);
    if (!info.ok()) continue;
    // Strictly newer is required, so on equal times the first in sorted order stays. The found
    // test covers the first candidate, when best_time means nothing yet.
    if (!best.found || info->mtime > best_time) {
      best = {path, true};
      best_time = info->mtime;
    }
  }
  return best;
}

void RemoveLeftTemps(const fsutil::Root& root, const std::string& dir, const std::string& name) {
  const std::string prefix =
      std::string(fsutil::kAtomicTempPrefix) + (name.empty() ? "" : name + ".tmp-");
  auto listing = root.ReadDir(dir);
  if (!listing.ok()) return;
  for (const fsutil::DirEntry& d : *listing) {
    // The prefix ties a leftover to its file, and the second test demands the shape of a generated
    // name, so a user's file that merely begins alike is kept.
    if (!strutil::HasPrefix(d.name, prefix) || !fsutil::IsUniqueAtomicTempName(d.name)) continue;
    const std::string name = dir == "." ? d.name : pathx::Join({dir, d.name});
    if (auto look = root.Lstat(name); look.ok() && look->IsRegular()) (void)root.Remove(name);
  }
}

// A folder's path is longer than its parent's, so sorting by length puts children first: /a/b/c
// goes before /a/b, which is empty only afterwards. Several entries may list the same folder,
// hence the set.
std::vector<std::string> CollectCreatedDirs(const std::vector<JournalEntry>& entries) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const JournalEntry& e : entries)
    for (const std::string& d : e.CreatedDirs)
      if (seen.insert(d).second) out.push_back(d);
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

Error RestoreFromJournal(const std::string& journal_path) {
  auto journal = ReadJournal(journal_path);
  if (!journal.ok()) return journal.error();
  // The journal lies in <root>/.zolvane (or the earlier <root>/.migrate).
  const std::string root_path = pathx::Dir(pathx::Dir(pathx::Clean(journal_path)));
  auto root = fsutil::Root::Open(root_path);
  if (!root.ok()) return Errorf("restore: open target root {}: {}", root_path, root.error());
  std::vector<Error> failures;
  for (const JournalEntry& e : journal->Entries)
    if (Error err = RestoreEntry(*root, root_path, e)) failures.push_back(err);
  for (const std::string& dir : CollectCreatedDirs(journal->Entries)) {
    auto rel = pathx::Rel(root_path, pathx::Clean(dir));
    // Folder paths come from the journal file, so they get the same inside-the-root test as entry
    // targets; one outside is passed over without an error.
    if (!rel.ok() || !pathx::IsLocal(*rel)) continue;
    // Only an empty real folder goes; a file or link planted there stays.
    if (auto look = root->Lstat(*rel); look.ok() && look->IsDir()) (void)root->Remove(*rel);
  }
  if (failures.empty()) return {};
  std::string text;
  for (const Error& f : failures) {
    if (!text.empty()) text += "\n";
    text += f.Message();
  }
  // The joined text is for reading; the separate errors are wrapped along with it.
  return Error::Wrapping(text, failures);
}

Error RestoreRollbackJournal(const std::string& journal_path) {
  // The journal is the only copy of the old contents here, so it is deleted only after all entries
  // were restored without error.
  if (Error e = RestoreFromJournal(journal_path)) return e;
  DiscardRollbackJournal(journal_path);
  return {};
}

}  // namespace zv::migrate
