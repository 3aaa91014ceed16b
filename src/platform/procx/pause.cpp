#include "platform/procx/pause.h"

#include <dirent.h>
#include <signal.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

namespace zv::procx {

std::vector<int> TaskChildren(int pid) {
  std::vector<int> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* ent = ::readdir(d)) {
    if (ent->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + ent->d_name + "/children");
    int child = 0;
    while (in >> child) out.push_back(child);
  }
  ::closedir(d);
  return out;
}

std::vector<int> Descendants(int root, const std::function<std::vector<int>(int)>& children) {
  std::vector<int> list{root};
  std::set<int> seen{root};
  for (size_t i = 0; i < list.size() && list.size() < kTreeLimit; ++i) {
    const int parent = list[i];
    for (int c : children(parent)) {
      if (c == parent || !seen.insert(c).second) continue;
      list.push_back(c);
    }
  }
  return list;
}

std::vector<int> ProcessTree(int pid) { return Descendants(pid, TaskChildren); }

PauseResult SuspendTree(int pid) {
  PauseResult r;
  std::set<int> tried;
  auto stop = [&](int p) {
    if (!tried.insert(p).second) return;
    if (::kill(p, SIGSTOP) == 0) {
      r.Paused.push_back(p);
    } else if (p == pid) {
      r.Err = Errorf("pause pid {}: {}", p, std::strerror(errno));
    }
  };
  // Each process is stopped before its children are read, so a walked one
  // cannot start another behind the walk; Descendants asks for the
  // children of each expanded entry once, in list order.
  std::vector<int> tree = Descendants(pid, [&](int p) {
    stop(p);
    return TaskChildren(p);
  });
  // The entries listed past the expansion limit are stopped too.
  for (int p : tree) stop(p);
  return r;
}

Error ResumeTree(const std::vector<int>& paused) {
  Error first;
  for (auto it = paused.rbegin(); it != paused.rend(); ++it) {
    if (::kill(*it, SIGCONT) != 0 && !first) {
      first = Errorf("resume pid {}: {}", *it, std::strerror(errno));
    }
  }
  return first;
}

}  // namespace zv::procx
