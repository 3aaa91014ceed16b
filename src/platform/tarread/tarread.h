// An in-memory reader of tar archives (ustar, PAX and GNU headers).
//
// The archive is held whole by the caller; the reader walks its headers and
// hands out each entry's content as a view into it, so nothing is copied
// until a caller keeps a content. PAX extended headers ("x") and GNU long
// names ("L", "K") are folded into the entry they describe; a PAX global
// header ("g") is reported as an entry of its own with its records, so a
// caller can judge what it tries to set. Entry names are not judged here:
// the caller's path rules do that.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::tarread {

struct Header {
  char Typeflag = 0;
  std::string Name;      // after PAX "path", GNU long names and the ustar prefix
  std::string Linkname;  // after PAX "linkpath" and GNU long link names
  int64_t Mode = 0;      // the whole header mode, file-type bits included
  int64_t Size = 0;      // after PAX "size"; the bytes the content takes
  std::map<std::string, std::string> PAXRecords;
};

// "invalid tar header", "unexpected EOF", ...: the reader's own failures,
// recognisable with Error::Is.
const Error& ErrHeader();

class Reader {
 public:
  explicit Reader(std::string_view archive) : data_(archive) {}

  // The next entry, or nullopt at the end of the archive (two zero blocks,
  // or one zero block at the very end). Failures wrap ErrHeader.
  Result<std::optional<Header>> Next();
  // The content of the entry Next returned last: at most limit bytes of it.
  std::string_view Content(size_t limit) const;

 private:
  std::string_view data_;
  size_t pos_ = 0;
  size_t contentAt_ = 0;
  size_t contentSize_ = 0;
};

// A numeric header field: octal text, or GNU base-256 when the first byte
// has its high bit set. nullopt when malformed.
std::optional<int64_t> ParseNumber(const unsigned char* field, size_t n);
// Parses "<len> <key>=<value>\n" records into out (later ones win).
Status ParsePAX(std::string_view data, std::map<std::string, std::string>& out);

}  // namespace zv::tarread
