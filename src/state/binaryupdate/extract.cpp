/*
 * Takes a release artifact held in memory and returns the one executable in it, with its content
 * and permission bits. The artifact's format chooses the route: a bare executable is copied whole,
 * while zip and tar.gz archives are searched for a regular file whose last path element equals the
 * wanted name. The first match ends the search, and the returned name is the wanted one, never the
 * archive's path. A tar.gz is one forward stream, so its headers and contents must be consumed
 * strictly in order through Gunzip. A zip is reached through its directory at the end, which gives
 * the offset, sizes and checksum that ZipEntryData then works from.
 */
#include "state/binaryupdate/extract.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstring>

#include <fmt/format.h>

#include "base/strutil/strutil.h"

namespace zv::binaryupdate {

namespace {

// The read cap of one entry: 1 GiB plus one byte, so that a longer entry
// is seen as longer and refused.
constexpr int64_t kEntryCap = kMaxArtifactBytes + 1;

Error EntryTooLarge() { return Errorf("{}: artifact entry exceeds size limit", ErrInvalidArtifact()); }

Error Missing(const std::string& name) {
  return Errorf("{}: archive does not contain {}", ErrInvalidArtifact(), name);
}

// The entry's last element by this platform's rules, and whether its path
// holds ".." anywhere.
bool EntryMatches(std::string_view path, const std::string& name) {
  // This is a plain substring test, so a harmless name such as "v1..2/zv" is passed over too. Such
  // an entry is skipped, not reported as an error.
  if (strutil::Contains(path, "..")) return false;
#ifdef _WIN32
  const size_t slash = path.find_last_of("/\\");
#else
  const size_t slash = path.find_last_of('/');
#endif
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base == name;
}

// A gzip stream decompressed on demand.
class Gunzip {
 public:
  // The view is not copied, so the bytes must outlive the object. Zeroing the struct selects
  // zlib's default allocators, and 16 added to the window bits makes zlib expect a gzip wrapper. A
  // constructor cannot return an error, so a failed start is kept in ok_ and reported by the first
  // call.
  explicit Gunzip(std::string_view in) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
  }
  ~Gunzip() {
    if (ok_) inflateEnd(&z_);
  }
  // zlib's internal state belongs to this one z_stream; a copy would end the same state twice.
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Appends up to n bytes to out; fewer only at the end of the stream.
  Error Read(size_t n, std::string* out) {
    if (!ok_) return Error::New("gzip: cannot start the decoder");
    const size_t start = out->size();
    out->resize(start + n);
    size_t have = 0;
    while (have < n && !ended_) {
      z_.next_out = reinterpret_cast<Bytef*>(out->data() + start + have);
      // avail_out is only a uInt, so a larger request is served in rounds of at most 1 GiB.
      z_.avail_out = static_cast<uInt>(std::min<size_t>(n - have, 1 << 30));
      const uInt before = z_.avail_out;
      int rc = inflate(&z_, Z_NO_FLUSH);
      have += before - z_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_BUF_ERROR && z_.avail_in == 0) {
        out->resize(start + have);
        return Error::New("unexpected EOF");
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        out->resize(start + have);
        return Error::New(z_.msg != nullptr ? std::string("gzip: ") + z_.msg
                                            : std::string("gzip: invalid data"));
      }
    }
    out->resize(start + have);
    return {};
  }
  // Whether the gzip header could be read at all.
  Error CheckHeader() {
    // Peeks at the input without consuming it, so it must run before the first Read, which moves
    // next_in past these bytes. Ten bytes is the fixed part of a gzip header.
    if (!ok_) return Error::New("gzip: cannot start the decoder");
    if (z_.avail_in < 10) return Error::New("unexpected EOF");
    const auto* b = reinterpret_cast<const unsigned char*>(z_.next_in);
    if (b[0] != 0x1f || b[1] != 0x8b) return Error::New("gzip: invalid header");
    return {};
  }

 private:
  z_stream z_;
  bool ok_ = false;
  bool ended_ = false;
};

// Reads a numeric tar field. Leading blanks and NULs are skipped and the first one after a digit
// ends the number: "0000644" followed by NUL gives 6*64 + 4*8 + 4 = 420. A field with no digits
// gives 0. Values too large to keep accumulating become INT64_MAX, so that they fail the size
// limits.
Result<int64_t> OctalField(std::string_view f) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
    // Base-256: the remaining bytes big-endian.
    int64_t v = 0;
    for (size_t i = 1; i < f.size(); ++i) {
      // Checked before the shift: a value of at most 2^54 still fits in int64_t after moving up
      // eight bits.
      if (v > (int64_t{1} << 54)) return int64_t{INT64_MAX};
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    return v;
  }
  int64_t v = 0;
  bool any = false;
  for (char c : f) {
    if (c == 0 || c == ' ') {
      if (any) break;
      continue;
    }
    if (c < '0' || c > '7') return Error::New("archive/tar: invalid header");
    v = v * 8 + (c - '0');
    any = true;
    if (v > (int64_t{1} << 60)) return int64_t{INT64_MAX};
  }
  return v;
}

// A name that fills its whole field has no terminator; find then returns npos and the full field
// is taken.
std::string CString(std::string_view f) { return std::string(f.substr(0, f.find('\0'))); }

// The "path" record of a pax extended header, or "".
std::string PaxPath(std::string_view data) {
  while (!data.empty()) {
    const size_t sp = data.find(' ');
    if (sp == std::string_view::npos) break;
    size_t len = 0;
    for (char c : data.substr(0, sp)) len = len * 10 + static_cast<size_t>(c - '0');
    if (len == 0 || len > data.size()) break;
    // The record length counts its own digits, the space and the final newline. In "15
    // path=bin/zv" plus newline, sp is 2, so the record text starts at 3 and is 15 - 2 - 2 = 11
    // characters long.
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    if (strutil::HasPrefix(rec, "path=")) return std::string(rec.substr(5));
    data.remove_prefix(len);
  }
  return {};
}

bool AllZero(std::string_view b) {
  for (char c : b) {
    if (c != 0) return false;
  }
  return true;
}

// Neither reader checks bounds; callers must first make sure that the bytes at this offset exist.
uint16_t Le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t Le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(Le16(b, at)) | static_cast<uint32_t>(Le16(b, at + 2)) << 16;
}

// The file mode a zip entry's external attributes give, as Go's reader
// derives it: Unix hosts carry st_mode in the high half, FAT-like hosts
// only the directory and read-only bits.
uint32_t ZipMode(uint16_t made_by, uint32_t external, std::string_view name) {
  const unsigned host = made_by >> 8;
  uint32_t mode = 0;
  if (host == 3 || host == 19) {  // Unix, OS X
    // For example, external attributes 0x81ED0000 give 0x81ED, which is octal 100755: a regular
    // file with mode 0755.
    mode = external >> 16;
  } else if (host == 0 || host == 11 || host == 14) {  // FAT, NTFS, VFAT
    mode = (external & 0x10) ? (S_IFDIR | 0777) : (S_IFREG | ((external & 0x01) ? 0444 : 0666));
  }
  if ((mode & S_IFMT) == 0) mode |= S_IFREG;
  // A trailing slash marks a directory whatever the attributes say, so this overrides the type
  // chosen above.
  if (!name.empty() && name.back() == '/') mode = (mode & ~S_IFMT) | S_IFDIR;
  return mode;
}

// Sizes and checksum come from the central directory, because a local header may leave them zero
// when the archive was written as a stream. The caller has already capped usize, which bounds the
// allocation below.
Result<std::string> ZipEntryData(std::string_view zip, uint32_t local, uint16_t method,
                                 uint32_t csize, uint32_t usize, uint32_t crc) {
  if (static_cast<size_t>(local) + 30 > zip.size() || Le32(zip, local) != 0x04034b50)
    return Error::New("zip: not a valid zip file");
  // The local header has its own name and extra lengths, which can differ from the central
  // directory's, so the data offset must be computed from these.
  const size_t data = static_cast<size_t>(local) + 30 + Le16(zip, local + 26) + Le16(zip, local + 28);
  if (data + csize > zip.size()) return Error::New("zip: not a valid zip file");
  std::string_view in = zip.substr(data, csize);
  std::string out;
  if (method == 0) {
    out.assign(in);
  } else if (method == 8) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    // Negative window bits select raw deflate, since zip entries carry no zlib or gzip wrapper.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Error::New("zip: cannot start the decoder");
    out.resize(usize);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // The output buffer is exactly the declared size, so a stream that expands further cannot
    // reach Z_STREAM_END and is refused instead of growing memory.
    const int rc = inflate(&z, Z_FINISH);
    const size_t got = out.size() - z.avail_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return Error::New("zip: invalid compressed data");
    out.resize(got);
  } else {
    return Error::New("zip: unsupported compression algorithm");
  }
  // Catches a stored entry whose two sizes differ and a deflate stream that ended early.
  if (out.size() != usize) return Error::New("zip: size mismatch");
  if (crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())) != crc)
    return Error::New("zip: checksum error");
  return out;
}

Result<ExtractedExecutable> Extract(std::string_view bytes, const Artifact& a,
                                    const std::string& default_name, std::string_view kind) {
  const std::string name = a.ExecutableName.empty() ? default_name : a.ExecutableName;
  // These formats are the executable itself. With no archive entry to supply a mode, 0755 is used.
  if (a.Format == "exe" || a.Format == "binary" || a.Format == "appimage")
    return ExtractedExecutable{name, std::string(bytes), 0755};
  if (a.Format == "zip") return ExtractBinaryFromZip(name, bytes);
  if (a.Format == "tar.gz") return ExtractBinaryFromTarGZ(name, bytes);
  return Errorf("{}: {} artifact format {} is not directly installable", ErrInvalidArtifact(),
                kind, strutil::Quote(a.Format));
}

}  // namespace

std::string DefaultCLIExecutableName() {
#ifdef _WIN32
  return "zv.exe";
#else
  return "zv";
#endif
}

std::string DefaultGUIExecutableName() {
#ifdef _WIN32
  return "zv-gui.exe";
#else
  return "zv-gui";
#endif
}

Result<ExtractedExecutable> ExtractCLIBinary(std::string_view bytes, const Artifact& a) {
  return Extract(bytes, a, DefaultCLIExecutableName(), "CLI");
}

Result<ExtractedExecutable> ExtractGUIBinary(std::string_view bytes, const Artifact& a) {
  return Extract(bytes, a, DefaultGUIExecutableName(), "GUI");
}

Result<ExtractedExecutable> ExtractBinaryFromTarGZ(const std::string& name,
                                                   std::string_view bytes) {
  Gunzip gz(bytes);
  if (Error e = gz.CheckHeader()) return Errorf("{}: read tar.gz: {}", ErrInvalidArtifact(), e);
  auto tar_err = [](const Error& e) { return Errorf("{}: read tar: {}", ErrInvalidArtifact(), e); };
  std::string long_name;
  for (;;) {
    std::string h;
    if (Error e = gz.Read(512, &h)) return tar_err(e);
    // A stream that ends exactly on a block boundary counts as the end of the archive, even
    // without the closing zero block.
    if (h.empty()) break;
    if (h.size() < 512) return tar_err(Error::New("unexpected EOF"));
    if (AllZero(h)) break;
    ZV_ASSIGN_OR_RETURN(int64_t size, [&]() -> Result<int64_t> {
      auto s = OctalField(std::string_view(h).substr(124, 12));
      if (!s.ok()) return tar_err(s.error());
      return s;
    }());
    auto mode = OctalField(std::string_view(h).substr(100, 8));
    if (!mode.ok()) return tar_err(mode.error());
    const char type = h[156];
    std::string path = CString(std::string_view(h).substr(0, 100));
    // Long paths are split over two fields: prefix "a/b" and name "zv" make "a/b/zv".
    if (std::string_view(h).substr(257, 5) == "ustar") {
      std::string prefix = CString(std::string_view(h).substr(345, 155));
      if (!prefix.empty()) path = prefix + "/" + path;
    }
    // A name from a preceding extension header replaces the one in this header, and is cleared so
    // that it applies to one entry only.
    if (!long_name.empty()) {
      path = long_name;
      long_name.clear();
    }
    // Content is stored in whole 512-byte blocks: 700 bytes occupy (700 + 511) / 512 = 2 blocks,
    // or 1024 bytes.
    const int64_t padded = (size + 511) / 512 * 512;
    const bool regular = type == '0' || type == '\0' || type == '7';
    // These entries carry the next entry's name as their content. The whole padded length is read
    // so that the stream stands at the next header.
    if (type == 'L' || type == 'x') {
      if (size > (1 << 20)) return tar_err(Error::New("archive/tar: header too large"));
      std::string data;
      if (Error e = gz.Read(static_cast<size_t>(padded), &data)) return tar_err(e);
      data.resize(static_cast<size_t>(size));
      long_name = type == 'L' ? CString(data) : PaxPath(data);
      continue;
    }
    if (regular && EntryMatches(path, name)) {
      // A size of exactly 1 GiB passes; one byte more is refused before anything is read.
      if (size >= kEntryCap) return EntryTooLarge();
      std::string content;
      if (Error e = gz.Read(static_cast<size_t>(size), &content)) return e;
      // Read returns fewer bytes without an error when the stream ends, so the length has to be
      // compared here.
      if (static_cast<int64_t>(content.size()) != size) return Error::New("unexpected EOF");
      return ExtractedExecutable{name, std::move(content), static_cast<uint32_t>(*mode) & 0777};
    }
    // Skip the entry's content.
    int64_t left = padded;
    // The stream cannot seek, so skipped content is still decompressed, in pieces of at most 1 MiB
    // to keep memory small.
    while (left > 0) {
      std::string skip;
      const size_t step = static_cast<size_t>(std::min<int64_t>(left, 1 << 20));
      if (Error e = gz.Read(step, &skip)) return tar_err(e);
      if (skip.size() < step) return tar_err(Error::New("unexpected EOF"));
      left -= static_cast<int64_t>(step);
    }
  }
  return Missing(name);
}

Result<ExtractedExecutable> ExtractBinaryFromZip(const std::string& name, std::string_view zip) {
  auto bad = [](std::string_view why) {
    return Errorf("{}: read zip: {}", ErrInvalidArtifact(), Error::New(std::string(why)));
  };
  if (zip.size() < 22) return bad("zip: not a valid zip file");
  // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
  size_t eocd = std::string_view::npos;
  const size_t lowest = zip.size() > 22 + 65535 ? zip.size() - 22 - 65535 : 0;
  // Searches backwards, so the signature nearest the end wins. The decrement happens inside the
  // test, so i starts at size - 22, includes lowest and never wraps below zero.
  for (size_t i = zip.size() - 22 + 1; i-- > lowest;) {
    if (Le32(zip, i) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string_view::npos) return bad("zip: not a valid zip file");
  const uint16_t count = Le16(zip, eocd + 10);
  const uint32_t cd_size = Le32(zip, eocd + 12);
  const uint32_t cd_off = Le32(zip, eocd + 16);
  if (cd_off == 0xFFFFFFFFu || count == 0xFFFF) return bad("zip: zip64 archives are not supported");
  // Widened to size_t first, so that the sum of two 32-bit values does not wrap where size_t is 64
  // bits.
  if (static_cast<size_t>(cd_off) + cd_size > zip.size()) return bad("zip: not a valid zip file");
  size_t at = cd_off;
  for (uint16_t i = 0; i < count; ++i) {
    if (at + 46 > zip.size() || Le32(zip, at) != 0x02014b50) return bad("zip: not a valid zip file");
    const uint16_t made_by = Le16(zip, at + 4);
    const uint16_t flags = Le16(zip, at + 8);
    const uint16_t method = Le16(zip, at + 10);
    const uint32_t crc = Le32(zip, at + 16);
    const uint32_t csize = Le32(zip, at + 20);
    const uint32_t usize = Le32(zip, at + 24);
    const uint16_t nlen = Le16(zip, at + 28);
    const uint16_t elen = Le16(zip, at + 30);
    const uint16_t clen = Le16(zip, at + 32);
    const uint32_t external = Le32(zip, at + 38);
    const uint32_t local = Le32(zip, at + 42);
    if (at + 46 + nlen > zip.size()) return bad("zip: not a valid zip file");
    const std::string_view path = zip.substr(at + 46, nlen);
    // Advanced before any test that may skip the entry, so that continue lands on the next record.
    // The extra and comment lengths are covered by the bounds check at the top of the next round.
    at += 46 + static_cast<size_t>(nlen) + elen + clen;
    const uint32_t mode = ZipMode(made_by, external, path);
    // Directories and symbolic links are passed over even when their name matches.
    if ((mode & S_IFMT) != S_IFREG || !EntryMatches(path, name)) continue;
    if (csize == 0xFFFFFFFFu || usize == 0xFFFFFFFFu) return EntryTooLarge();
    if (static_cast<int64_t>(usize) >= kEntryCap) return EntryTooLarge();
    // Tested only for the matching entry; encrypted entries elsewhere in the archive do not
    // matter.
    if (flags & 0x1) return Error::New("zip: encrypted entries are not supported");
    auto data = ZipEntryData(zip, local, method, csize, usize, crc);
    if (!data.ok()) return data.error();
    // The mask keeps the permission bits and drops the file type, setuid, setgid and sticky bits.
    return ExtractedExecutable{name, std::move(*data), mode & 0777};
  }
  return Missing(name);
}

}  // namespace zv::binaryupdate
