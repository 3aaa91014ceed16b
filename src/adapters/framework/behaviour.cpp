/*
 * Turns the table of behaviour entries into a map built once and answers lookups by runtime id
 * from it. The legacy skills root is found through those lookups, starting from the runtime table.
 * The two sink helpers fix the order in which a writer's changes reach the transaction.
 */
#include "adapters/framework/behaviour.h"

#include <map>
#include <vector>

#include <fmt/format.h>

#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::framework {

Error InstallSink::BeforeWrite(const std::string& path) {
  NoteCreated(path);
  // A failed earlier registration returns here, before any pre-image of path is taken, though its
  // missing folders are already noted.
  ZV_TRY_STATUS(Drain());
  return Prepare(path);
}

Error InstallSink::AfterRemove(const std::string& path) {
  ZV_TRY_STATUS(Drain());
  return Removed(path);
}

Result<std::vector<std::string>> ProjectRuntimeFolderOnly(const installtxn::InstallTargetRoute& route,
                                                          bool, const std::string&) {
  if (route.ProjectDir.empty()) return std::vector<std::string>{};
  return std::vector<std::string>{route.RuntimeDir};
}

namespace {

const std::map<std::string, Behaviour, std::less<>>& Made() {
  static const std::map<std::string, Behaviour, std::less<>> made = [] {
    std::map<std::string, Behaviour, std::less<>> m;
    // Filled on the first lookup only, so entries must be in place by then; emplace keeps the
    // first of two equal ids.
    for (const BehaviourEntry& e : BehaviourEntries()) m.emplace(std::string(e.id), e.make());
    return m;
  }();
  return made;
}

}  // namespace

const Behaviour* FindBehaviour(std::string_view id) {
  const auto& made = Made();
  auto it = made.find(id);
  return it == made.end() ? nullptr : &it->second;
}

const Behaviour& BehaviourOf(std::string_view id) {
  static const Behaviour kNone;
  const Behaviour* b = FindBehaviour(id);
  return b == nullptr ? kNone : *b;
}

Result<std::string> LegacySkillsRoot(bool global, const std::string& project) {
  for (const runtimeinfo::Descriptor& row : runtimeinfo::Table()) {
    if (!row.legacy_skills_target) continue;
    const Behaviour* b = FindBehaviour(row.id);
    // The first flagged row decides: without the hook it ends in the error below, and later rows
    // are not tried.
    if (b != nullptr && b->store_skills_root != nullptr) return b->store_skills_root(global, project);
    std::string_view name = row.display_name.empty() ? row.id : row.display_name;
    return Error::New(fmt::format("the {} runtime has no native skills root in this build", name));
  }
  return Error::New("no runtime takes the legacy skills in this build");
}

const Error& ErrOutsideMutationRoots() {
  static const Error e = Error::Sentinel("path is outside the resolved runtime mutation roots");
  return e;
}

}  // namespace zv::framework
