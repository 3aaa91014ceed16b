// The overhead of zv's own measurement work: an open window around one
// operation (a managed start, finish or fingerprint, a native collection
// pass) that, when finished, gives the operation's resource measurement:
// wall time, the process's user and system CPU time, the logical bytes it
// read and wrote, and how much the shared store files grew or shrank.
//
// A value that cannot be measured stays absent, never zero. CPU times cover
// the whole process and the store delta every writer of the store during
// the window; the measurement's scope words say so. The counting reader
// counts the source bytes a collector reads through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "state/effectivenessmodel/records.h"

namespace zv::effectiveness {

struct CPUTimes {
  std::optional<int64_t> UserMicros, SystemMicros;
};
// The process's CPU times so far, in microseconds; absent when the system
// cannot say.
CPUTimes ProcessCPU();
// The combined length of the store's database, -wal and -shm files (a
// missing one counts 0); none when a path cannot be resolved or looked at,
// or names something other than a regular file.
std::optional<int64_t> StoreBytes(const std::string& home);

class OverheadWindow {
 public:
  // Opens the window: the time, the CPU times and the store's size, in
  // that order. scope is one of the measurement scopes.
  static OverheadWindow Begin(std::string home, std::string scope);
  effectivenessmodel::ResourceMeasurement Finish(int64_t read_bytes, int64_t write_bytes,
                                                 std::string_view coverage) const;

 private:
  std::chrono::steady_clock::time_point start_;
  CPUTimes cpu_;
  std::optional<int64_t> storeBytes_;
  std::string home_, scope_;
};

// Reads through another reader and counts the bytes that passed.
class CountingReader {
 public:
  // Fills up to n bytes of buf; 0 at the end.
  using ReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;
  explicit CountingReader(ReadFunc inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(char* buf, size_t n);
  int64_t Count() const { return count_; }

 private:
  ReadFunc inner_;
  int64_t count_ = 0;
};

}  // namespace zv::effectiveness
