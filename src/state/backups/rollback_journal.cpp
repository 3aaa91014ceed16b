#include "state/backups/rollback_journal.h"

#include <re2/re2.h>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "platform/registryurl/registryurl.h"
#include "state/backups/checkpoint.h"

namespace zv::backups {

std::string RollbackJournalPath(const std::string& home) {
  return pathx::Join({home, "backups", "rollback", "journal.json"});
}

Result<std::optional<RollbackJournal>> ReadRollbackJournal() {
  const std::string home = env::ProductHome();
  if (home.empty()) return std::optional<RollbackJournal>();
  auto data = fsutil::ReadFile(RollbackJournalPath(home));
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return std::optional<RollbackJournal>();
    return data.error();
  }
  auto v = json::Decode(*data);
  if (!v.ok()) return Errorf("backups: rollback journal: {}", v.error());
  if (!v->is_object())
    return Errorf("backups: rollback journal: {}", Error::New("the journal is not a JSON object"));
  RollbackJournal j;
  j.CheckpointID = v->GetString("checkpoint_id");
  j.Status = v->GetString("status");
  if (const json::Value* pin = v->Get("update_pin"); pin != nullptr && pin->is_object()) {
    j.UpdatePin = RollbackUpdatePin{pin->GetString("version"), pin->GetString("registry_url"),
                                    pin->GetString("previous_registry_url")};
  }
  return std::optional<RollbackJournal>(std::move(j));
}

std::string UnpinnedRegistryURL(std::string_view url) {
  auto journal = ReadRollbackJournal();
  if (journal.ok() && journal->has_value() && (*journal)->UpdatePin &&
      (*journal)->UpdatePin->RegistryURL == url)
    return (*journal)->UpdatePin->PreviousRegistryURL;
  static const RE2 kPinned(R"(^(.*)/binaries/2\.[^/]+/binary-update\.json$)");
  std::string root;
  if (RE2::FullMatch(std::string(strutil::TrimSpace(url)), kPinned, &root)) {
    // The default release root is what an empty value means.
    if (root == registryurl::kReleaseRootURL) return {};
    return root;
  }
  return std::string(url);
}

Error ClearRollbackHold() {
  ZV_ASSIGN_OR_RETURN(auto journal, ReadRollbackJournal());
  if (!journal) return {};
  if (journal->Status == "in_progress")
    return NewCheckpointError("rollback.in_progress_other",
                              Error::New("backups: a rollback is still in progress"),
                              {"Finish it with `zv rollback --to v2` first."});
  const std::string path = RollbackJournalPath(env::ProductHome());
  ZV_ASSIGN_OR_RETURN(fsutil::Root dir, fsutil::Root::Open(pathx::Dir(path)));
  Error e = dir.Remove(pathx::Base(path));
  if (e && fsutil::IsNotExist(e)) return {};
  return e;
}

}  // namespace zv::backups
