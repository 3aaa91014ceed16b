// A small ZIP (PKWARE) writer for archives that must come out the same to
// the byte on every run: entries are Deflate-compressed regular files in the
// order added, dated 1980-01-01 00:00:00 in MS-DOS form, with Unix mode 0644
// in the external attributes, no extra fields, no comments and no folder
// entries.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::portable {

class ZipWriter {
 public:
  // Compresses data and appends one entry named name ("/"-separated).
  Status Add(std::string_view name, std::string_view data);
  // The whole archive with its central directory. The writer is spent.
  Result<std::string> Finish();

 private:
  std::string body_;
  std::string central_;
  uint64_t count_ = 0;
};

}  // namespace zv::portable
