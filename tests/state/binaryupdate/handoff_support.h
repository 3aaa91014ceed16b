// Shared pieces of the hand-off tests: a scoped replacement of the OS slot
// (put back whole afterwards), and small file helpers.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/digest/sha256.h"
#include "state/binaryupdate/handoff.h"
#include "state/binaryupdate/handoff_os.h"
#include "support/testenv.h"

namespace zv::binaryupdate {

// Keeps the slot as it was and puts it back; pauses are counted instead of
// slept, so the 50-attempt loops run at once.
struct SlotGuard {
  HandoffOS saved = ActiveHandoffOS();
  int pauses = 0;
  SlotGuard() {
    ActiveHandoffOS().pause = [this](const ctx::Context& ctx, std::chrono::milliseconds) -> Error {
      ++pauses;
      return ctx.Err();
    };
  }
  ~SlotGuard() { ActiveHandoffOS() = saved; }
};

inline bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The names in a folder, sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string Sha(const std::string& s) { return digest::Sha256Hex(s); }

}  // namespace zv::binaryupdate
