// Extraction of gzip-compressed tar kit packages.
//
// Archives come from outside, so the whole archive is inflated and every
// entry checked (its effective name after PAX and GNU long-name records,
// its type, mode and size) before the first byte is written. A refused
// archive leaves the destination untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::remote_registry {

inline constexpr int64_t kMaxArchiveEntries = 10000;
inline constexpr size_t kMaxEntryPathBytes = 512;
inline constexpr size_t kEntryPathByteBudget = 1 << 20;

// Reads up to n bytes into buf; 0 at the end of the stream.
using ChunkReader = std::function<Result<size_t>(char* buf, size_t n)>;

// One archive inflated and checked in memory while its compressed bytes
// arrive in pieces (so a caller reading a file can hash each piece as it
// inflates it); nothing is written before every entry has been checked.
// The outcome is the one ExtractTarGzipBytes gives for the same bytes,
// wherever the pieces end.
class TarGzipStream {
 public:
  // At most limit compressed bytes, as for ExtractTarGzipBytes.
  explicit TarGzipStream(int64_t limit);
  ~TarGzipStream();
  TarGzipStream(TarGzipStream&&) noexcept;
  TarGzipStream& operator=(TarGzipStream&&) noexcept;

  // The next compressed bytes. Past the limit, or after the stream failed,
  // bytes are only counted; Finish reports it.
  void Feed(std::string_view chunk);
  // The end of the compressed bytes: the first failure of inflating or of
  // checking the entries.
  Error Finish();
  // After a successful Finish: the entries written into dest, which is
  // created with mode 0750 and must not exist yet as a file.
  Error WriteTo(const std::string& dest) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Reads at most limit+1 compressed bytes from read and extracts them.
Error ExtractTarGzip(const ChunkReader& read, const std::string& dest, int64_t limit);
// Extracts an archive already in memory (at most limit compressed bytes)
// into dest, which is created with mode 0750 and must not exist yet as a
// file; directories are written 0750, files 0644 or 0755, never replacing.
Error ExtractTarGzipBytes(std::string_view archive, const std::string& dest, int64_t limit);
// Inflates and checks the archive without writing anything.
Error ValidateTarGzip(std::string_view archive, int64_t limit);

}  // namespace zv::remote_registry
