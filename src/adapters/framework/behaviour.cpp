#include "adapters/framework/behaviour.h"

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

const std::map<std::string, Behaviour, std::less<>>& Made() {
  static const std::map<std::string, Behaviour, std::less<>> made = [] {
    std::map<std::string, Behaviour, std::less<>> m;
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

const Error& ErrOutsideMutationRoots() {
  static const Error e = Error::Sentinel("path is outside the resolved runtime mutation roots");
  return e;
}

}  // namespace zv::framework
