#include "state/dashboardserver/owner.h"

#include <unistd.h>

#include <algorithm>

#include "platform/fsutil/file.h"

namespace zv::dashboardserver {
namespace {

std::string LinkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string out(buf, static_cast<size_t>(n));
  // An executable replaced by an update reads as "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (out.size() > kDeleted.size() && out.ends_with(kDeleted)) out.resize(out.size() - kDeleted.size());
  return out;
}

}  // namespace

std::vector<std::string> ProcessWords(int64_t pid) {
  std::vector<std::string> words;
  auto raw = fsutil::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!raw.ok()) return words;
  std::string word;
  for (char c : *raw) {
    if (c == '\0') {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

bool IsOwnServerProcess(int64_t pid, const std::string& group, const std::vector<std::string>& starts,
                        const std::vector<std::string>& not_after) {
  if (pid <= 0) return false;
  std::string self = LinkTarget("/proc/self/exe");
  std::string exe = LinkTarget("/proc/" + std::to_string(pid) + "/exe");
  if (self.empty() || exe != self) return false;
  std::vector<std::string> words = ProcessWords(pid);
  auto at = std::find(words.begin() + (words.empty() ? 0 : 1), words.end(), group);
  if (at == words.end()) return false;
  for (auto it = at + 1; it != words.end(); ++it)
    if (std::find(not_after.begin(), not_after.end(), *it) != not_after.end()) return false;
  if (starts.empty()) return true;
  return std::any_of(at + 1, words.end(), [&](const std::string& w) {
    return std::find(starts.begin(), starts.end(), w) != starts.end();
  });
}

}  // namespace zv::dashboardserver
