#include "adapters/framework/behaviour.h"

#include <atomic>
#include <map>
#include <vector>

namespace zv::framework {

Error InstallSink::BeforeWrite(const std::string& path) {
  NoteCreated(path);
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

// The built-in entries and the added ones after them; null in zv's own
// runs, which read the built-in list alone.
std::vector<BehaviourEntry>* added_entries = nullptr;
std::atomic<bool> made_once{false};

const std::map<std::string, Behaviour, std::less<>>& Made() {
  if (!made_once.load(std::memory_order_relaxed)) made_once.store(true, std::memory_order_relaxed);
  static const std::map<std::string, Behaviour, std::less<>> made = [] {
    std::map<std::string, Behaviour, std::less<>> m;
    for (const BehaviourEntry& e : BehaviourEntries()) m.emplace(std::string(e.id), e.make());
    return m;
  }();
  return made;
}

}  // namespace

std::span<const BehaviourEntry> BehaviourEntries() {
  if (added_entries != nullptr) return *added_entries;
  return BuiltinBehaviours();
}

void AddBehaviour(BehaviourEntry entry) {
  static std::vector<BehaviourEntry> storage(BuiltinBehaviours().begin(),
                                             BuiltinBehaviours().end());
  added_entries = &storage;
  storage.push_back(entry);
}

bool BehavioursMade() { return made_once.load(std::memory_order_relaxed); }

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

const Error& ErrOutsideMutationRoots() {
  static const Error e = Error::Sentinel("path is outside the resolved runtime mutation roots");
  return e;
}

}  // namespace zv::framework
