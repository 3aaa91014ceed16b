#include "install/installtxn/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fault/fault.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/util.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "install/installtxn/emittxn.h"

namespace zv::installtxn {
namespace {

// An flock held for the rest of the pass on a journal's owner.lock.
class OwnerLock {
 public:
  ~OwnerLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // false when the owner still runs (or the lock cannot be read).
  bool Take(const std::string& dir, bool* missing) {
    std::string path = pathx::Join({dir, "owner.lock"});
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) {
      *missing = errno == ENOENT;
      return *missing;
    }
    return backups::TryLockFd(fd_);
  }

 private:
  int fd_ = -1;
};

// The journal with the lines of the record log it names applied in order
// (emittxn.h). A last line without its newline was cut off by the kill and
// is left out; any other line that cannot be read spoils the journal, unless
// the machine was restarted since: then the log is only known to be whole up
// to its last flush, after which come nothing but records of writes already
// made and an announcement whose write never began, so the lines from the
// first one that cannot be read on are left out.
Result<json::Value> WithRecordLog(const std::string& dir, json::Value journal, bool restarted) {
  const json::Value* log = journal.Get("log");
  if (log == nullptr || log->is_null()) return journal;
  if (!log->is_string() || !fsutil::DirectRootChildName(log->as_string()))
    return Error::New("its journal names a malformed record log");
  auto text = fsutil::ReadFile(pathx::Join({dir, log->as_string()}));
  if (!text.ok()) return Errorf("cannot read its record log ({})", text.error().Message());
  json::Object& top = journal.as_object();
  std::string_view rest = *text;
  for (size_t line = 1;; ++line) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    auto rec = json::Decode(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    auto bad = [&] {
      return Error::New(fmt::format("line {} of its record log is malformed", line));
    };
    if (!rec.ok() || !rec->is_object()) {
      if (restarted) break;
      return bad();
    }
    const std::string kind = rec->GetString("kind");
    if (kind == "state") {
      const json::Value* state = rec->Get("state");
      if (state == nullptr || !state->is_string()) return bad();
      top.Set("state", *state);
      continue;
    }
    if (kind == "cleanup") {
      json::Value* cleanups = top.Find("cleanups");
      if (cleanups == nullptr) {
        top.Set("cleanups", json::Value::MakeArray());
        cleanups = top.Find("cleanups");
      }
      if (!cleanups->is_array()) return bad();
      cleanups->as_array().push_back(*rec);
      continue;
    }
    if (kind == "removal") {
      const json::Value* path = rec->Get("path");
      if (path == nullptr || !path->is_string()) return bad();
      json::Value* removals = top.Find("recursiveRemovals");
      if (removals == nullptr) {
        top.Set("recursiveRemovals", json::Value::MakeArray());
        removals = top.Find("recursiveRemovals");
      }
      if (!removals->is_array()) return bad();
      removals->as_array().push_back(*path);
      continue;
    }
    if (kind != "shared" && kind != "native" && kind != "target") return bad();
    uint64_t index = 0;
    const json::Value* i = rec->Get("index");
    const json::Value* entry = rec->Get("entry");
    // A post-image record holds only the members it changes, of an entry
    // recorded before it.
    const json::Value* post = kind == "target" ? nullptr : rec->Get("post");
    if (i == nullptr || !i->GetUint64(&index)) return bad();
    if (entry == nullptr ? post == nullptr || !post->is_object() : !entry->is_object())
      return bad();
    const char* key = kind == "target" ? "targets" : kind.c_str();
    json::Value* list = top.Find(key);
    if (list == nullptr || list->is_null()) {
      top.Set(key, json::Value::MakeArray());
      list = top.Find(key);
    }
    if (!list->is_array()) return bad();
    json::Array& a = list->as_array();
    if (entry == nullptr) {
      if (index >= a.size() || !a[index].is_object()) return bad();
      for (const auto& [k, v] : post->as_object()) a[index].as_object().Set(k, v);
      continue;
    }
    if (index < a.size()) a[index] = *entry;
    else if (index == a.size()) a.push_back(*entry);
    else return bad();
  }
  return journal;
}

// After a restart of the machine the files written before it may not have
// reached the disk, whatever post-images the journal names: every file of
// the exact-file journals is then taken as written without registration, so
// that one not back to its pre-image is restored, its content saved first.
void ForgetPostimages(json::Value* journal) {
  for (const char* key : {"shared", "native"}) {
    json::Value* list = journal->as_object().Find(key);
    if (list == nullptr || !list->is_array()) continue;
    for (json::Value& entry : list->as_array())
      if (entry.is_object() && entry.as_object().Find("postimage") != nullptr)
        entry.as_object().Set("postimage", json::Value());
  }
}

void RecoverOne(const std::string& dir, const std::string& home,
                std::vector<std::string>* warnings) {
  const std::string id = pathx::Base(dir);
  OwnerLock owner;
  bool missing = false;
  if (!owner.Take(dir, &missing)) return;
  auto text = fsutil::ReadFile(pathx::Join({dir, "journal.json"}));
  if (!text.ok()) {
    // The journal is written before the first capture: without it nothing
    // was touched yet.
    if (missing || fsutil::IsNotExist(text.error())) (void)backups::RemoveAll(dir);
    else
      warnings->push_back(fmt::format(
          "install transaction {}: cannot read its journal ({}); left in place at {}", id,
          text.error().Message(), dir));
    return;
  }
  auto journal = json::Decode(*text);
  if (!journal.ok() || !journal->is_object()) {
    warnings->push_back(fmt::format(
        "install transaction {}: its journal is unreadable; left in place at {}", id, dir));
    return;
  }
  auto finished = [&](const std::string& state) {
    if (state != "committed" && state != "rolled-back") return false;
    if (state == "committed")
      warnings->push_back(fmt::format("install transaction: finished committed transaction {}", id));
    (void)backups::RemoveAll(dir);
    return true;
  };
  std::string state = journal->GetString("state");
  // A transaction of a batch whose commit record was written belongs to a
  // batch that stands, even when the process died before this one's own
  // commit point.
  const std::string record = journal->GetString("batchCommitRecord");
  if (state != "rolled-back" && !record.empty() && fsutil::Lstat(record).ok()) state = "committed";
  if (finished(state)) return;
  const std::string boot = journal->GetString("bootId");
  const bool restarted = !boot.empty() && boot != MachineBootID();
  auto replayed = WithRecordLog(dir, std::move(journal).value(), restarted);
  if (!replayed.ok()) {
    warnings->push_back(fmt::format("install transaction {}: {}; left in place at {}", id,
                                    replayed.error().Message(), dir));
    return;
  }
  // The commit point may be the last line of the log; a run killed after
  // it leaves the clean-ups it recorded to this pass.
  if (replayed->GetString("state") == "committed") {
    for (std::string& w : RunRecordedCleanups(*replayed))
      warnings->push_back("install transaction: " + w);
  }
  if (finished(replayed->GetString("state"))) return;
  if (restarted) ForgetPostimages(&*replayed);
  auto txn = EmitTransaction::Recover(dir, *replayed, home);
  if (!txn.ok()) {
    warnings->push_back(fmt::format("install transaction {}: {}; left in place at {}", id,
                                    txn.error().Message(), dir));
    return;
  }
  Error err = RollbackWithRecovery(txn->get());
  warnings->push_back(fmt::format("install transaction: rolled back interrupted transaction {}", id));
  for (const std::string& note : (*txn)->RecoveryNotes())
    warnings->push_back("install transaction: " + note);
  if (err) {
    for (const std::string& line : strutil::Split(err.Message(), "\n"))
      warnings->push_back(line);
  }
  if (Error e = fault::Hit("installtxn.recovery.before-remove")) return;
  (*txn)->Cleanup();
}

// Batch commit records are read only through the journals that name them:
// once no journal is left, none is needed.
void ClearBatchRecords(const std::string& home, const std::string& journals) {
  auto st = fsutil::Lstat(journals);
  if (st.ok() || !fsutil::IsNotExist(st.error())) return;
  (void)backups::RemoveAll(EmitBatchesDir(home));
}

}  // namespace

void RecoverInterruptedTransactions(const ctx::Context& ctx, const std::string& home,
                                    std::vector<std::string>* warnings) {
  const std::string dir = EmitJournalsDir(home);
  auto names = backups::SortedDirNames(dir);
  if (!names.ok()) {
    if (!fsutil::IsNotExist(names.error()))
      warnings->push_back(fmt::format("install transactions: cannot list {}: {}", dir,
                                      names.error().Message()));
    else
      ClearBatchRecords(home, dir);
    return;
  }
  for (const std::string& name : *names) {
    if (ctx.Err()) return;
    std::string path = pathx::Join({dir, name});
    auto fi = fsutil::Lstat(path);
    if (!fi.ok() || !fi->IsDir() || fi->IsSymlink()) continue;
    RecoverOne(path, home, warnings);
  }
  (void)::rmdir(dir.c_str());
  ClearBatchRecords(home, dir);
}

}  // namespace zv::installtxn
