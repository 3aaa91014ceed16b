#include "core/remote_registry/extract.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/errors/error.h"
#include "base/parallel/parallel.h"
#include "base/strutil/strutil.h"
#include "core/remote_registry/registry.h"
#include "install/skilltree/collision.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/root.h"
#include "platform/fsutil/winnames.h"
#include "platform/tarread/tarread.h"

namespace zv::remote_registry {
namespace {

using strutil::Quote;

constexpr size_t kBlock = 512;
// Room for headers, PAX records and padding beyond the file content limit;
// the inflated stream as a whole never exceeds limit plus this.
constexpr size_t kHeaderAllowance = 8u << 20;

// Formerly `unsafe`.
Error UnsafeError(std::string_view what) {
  return Errorf("{}: {}", ErrUnsafeArchive(), what);
}

// An anonymous mapping that commits pages only as they are written, so the
// inflated archive costs what it holds, not its upper bound.
class Buffer {
 public:
  explicit Buffer(size_t cap) : cap_(cap) {
    void* p = mmap(nullptr, cap_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<char*>(p);
  }
  ~Buffer() {
    if (data_ != nullptr) munmap(data_, cap_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  char* data() const { return data_; }
  size_t Cap() const { return cap_; }

 private:
  size_t cap_;
  char* data_ = nullptr;
};

Error GzipHeaderError() {
  return Errorf("{}: open gzip: {}", ErrUnsafeArchive(), Error::New("gzip: invalid header"));
}

Error UnexpectedEOF() {
  return Errorf("{}: read tar: {}", ErrUnsafeArchive(), Error::New("unexpected EOF"));
}

// Inflates a gzip stream, one member or several in a row, into out as its
// compressed bytes arrive in pieces of any size; the outcome never depends
// on where the pieces end. Anything after the last member is ignored.
class StreamInflater {
 public:
  explicit StreamInflater(Buffer& out) : out_(out) {}
  ~StreamInflater() {
    if (init_) inflateEnd(&zs_);
  }
  StreamInflater(const StreamInflater&) = delete;
  StreamInflater& operator=(const StreamInflater&) = delete;

  // Does nothing once the stream failed or its last member ended.
  void Feed(std::string_view in) {
    while (!in.empty() && !failure_ && phase_ != Phase::kDone) {
      if (phase_ == Phase::kMember) {
        in.remove_prefix(InflateSome(in));
        continue;
      }
      // At the start, and after each member, two bytes tell whether a
      // member begins.
      size_t take = std::min(in.size(), 2 - magic_.size());
      magic_.append(in.substr(0, take));
      in.remove_prefix(take);
      if (magic_.size() < 2) return;
      bool gzip = static_cast<unsigned char>(magic_[0]) == 0x1f &&
                  static_cast<unsigned char>(magic_[1]) == 0x8b;
      if (!gzip) {
        if (phase_ == Phase::kStart) failure_ = GzipHeaderError();
        phase_ = Phase::kDone;
        return;
      }
      if (phase_ == Phase::kStart) {
        if (inflateInit2(&zs_, 15 + 16) != Z_OK) {
          failure_ = Errorf("{}: open gzip: {}", ErrUnsafeArchive(),
                            Error::New("zlib initialisation failed"));
          return;
        }
        init_ = true;
      } else {
        inflateReset(&zs_);
      }
      phase_ = Phase::kMember;
      std::string head = std::move(magic_);
      magic_.clear();
      InflateSome(head);  // two header bytes never end a member
    }
  }

  // The end of the compressed bytes: the first failure, a stream cut off
  // inside a member, or success.
  Error Finish() const {
    if (failure_) return failure_;
    if (phase_ == Phase::kStart) return GzipHeaderError();  // fewer than two bytes
    if (phase_ == Phase::kMember) return UnexpectedEOF();
    return {};
  }

  size_t Produced() const { return produced_; }

 private:
  enum class Phase { kStart, kMember, kBetween, kDone };

  // Inflates from in until it is used up, the member ends or the stream
  // fails; gives the bytes used.
  size_t InflateSome(std::string_view in) {
    size_t used = 0;
    while (true) {
      size_t room = out_.Cap() - produced_;
      if (room == 0) {
        failure_ = UnsafeError("uncompressed size exceeds limit");
        return used;
      }
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + used));
      zs_.avail_in = static_cast<uInt>(std::min<size_t>(in.size() - used, 1u << 30));
      zs_.next_out = reinterpret_cast<Bytef*>(out_.data() + produced_);
      zs_.avail_out = static_cast<uInt>(std::min<size_t>(room, 1u << 30));
      uInt beforeIn = zs_.avail_in;
      uInt beforeOut = zs_.avail_out;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      used += beforeIn - zs_.avail_in;
      produced_ += beforeOut - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        phase_ = Phase::kBetween;
        return used;
      }
      if (rc == Z_BUF_ERROR && zs_.avail_out == 0) {
        failure_ = UnsafeError("uncompressed size exceeds limit");
        return used;
      }
      if (rc == Z_OK) {
        if (zs_.avail_out == 0 && produced_ == out_.Cap()) {
          failure_ = UnsafeError("uncompressed size exceeds limit");
          return used;
        }
        if (used == in.size() && zs_.avail_out != 0) return used;  // wants more input
        continue;
      }
      if (rc == Z_BUF_ERROR) {
        if (used == in.size()) return used;  // wants more input
        failure_ = UnexpectedEOF();
        return used;
      }
      std::string msg = zs_.msg != nullptr ? zs_.msg : "inflate failed";
      failure_ = Errorf("{}: read tar: {}", ErrUnsafeArchive(), Error::New("gzip: " + msg));
      return used;
    }
  }

  Buffer& out_;
  z_stream zs_{};
  bool init_ = false;
  Phase phase_ = Phase::kStart;
  std::string magic_;  // the bytes read of the next two
  size_t produced_ = 0;
  Error failure_;
};

enum class Kind { kFile, kDir };

struct Item {
  std::string path;
  Kind kind;
  uint32_t mode;
  size_t offset;  // of the content in the inflated stream
  size_t size;
};

std::string Cstr(const char* p, size_t n) {
  size_t len = strnlen(p, n);
  return std::string(p, len);
}

// Header numbers and PAX records are read as the in-memory tar reader reads
// them, so both archive readers agree on what a header says.
std::optional<int64_t> NumField(const unsigned char* p, size_t n) { return tarread::ParseNumber(p, n); }

Error TarError(std::string_view what) {
  return Errorf("{}: read tar: {}", ErrUnsafeArchive(), Error::New(std::string(what)));
}

// Formerly `parsePAX`.
Error ReadPAXRecords(std::string_view data, std::map<std::string, std::string>& out) {
  if (tarread::ParsePAX(data, out)) return TarError("invalid PAX record");
  return {};
}

constexpr size_t kMaxEntrySegmentBytes = 255;

// The refusal reason for an entry path, or empty when it is safe.
std::string PathViolation(std::string_view path) {
  if (path.empty()) return "empty path";
  if (path.size() > kMaxEntryPathBytes) return "path longer than 512 bytes";
  if (path[0] == '/') return "absolute path";
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return "control character";
    if (c == '\\') return "backslash";
    if (c == ':') return "colon or drive letter";
  }
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty()) return "empty segment";
    if (seg == "..") return "climbs out of the destination";
    // No file system takes a longer name: such an entry would pass the
    // checks and then fail half-way through writing.
    if (seg.size() > kMaxEntrySegmentBytes) return "segment longer than 255 bytes";
    if (seg.back() == '.' || seg.back() == ' ') return "segment ends in a dot or blank";
    if (fsutil::IsWindowsReservedName(seg)) return "Windows reserved device name";
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

std::string TypeText(char t) {
  // A single character, written the way %q writes one.
  std::string q = Quote(std::string(1, t));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Walks the inflated tar stream and checks every entry.
Error ParseAndValidate(const char* data, size_t total, int64_t limit, std::vector<Item>& items) {
  std::map<std::string, std::string> pax;
  std::optional<std::string> longName;
  size_t pos = 0;
  size_t pathBytes = 0;
  int64_t contentBytes = 0;
  std::unordered_set<std::string> keys;      // every entry
  std::unordered_set<std::string> fileKeys;  // regular files
  std::unordered_set<std::string> dirKeys;   // directories, listed or implied
  bool ended = false;
  while (!ended) {
    if (pos + kBlock > total) return TarError("unexpected EOF");
    const auto* h = reinterpret_cast<const unsigned char*>(data + pos);
    bool zero = true;
    for (size_t i = 0; i < kBlock; ++i)
      if (h[i] != 0) {
        zero = false;
        break;
      }
    if (zero) break;  // end of archive; what follows is padding
    // Header checksum: the bytes with the checksum field read as blanks.
    unsigned sum = 0;
    int ssum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      unsigned char b = (i >= 148 && i < 156) ? ' ' : h[i];
      sum += b;
      ssum += static_cast<signed char>(b);
    }
    auto want = NumField(h + 148, 8);
    if (!want || (static_cast<int64_t>(sum) != *want && static_cast<int64_t>(ssum) != *want))
      return TarError("invalid tar header checksum");
    auto size = NumField(h + 124, 12);
    auto mode = NumField(h + 100, 8);
    if (!size || !mode) return TarError("invalid tar header number");
    char type = static_cast<char>(h[156]);
    std::string name = Cstr(reinterpret_cast<const char*>(h), 100);
    if (std::memcmp(h + 257, "ustar\0", 6) == 0) {
      std::string prefix = Cstr(reinterpret_cast<const char*>(h) + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    pos += kBlock;
    int64_t sz = *size;
    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      if (sz < 0) return UnsafeError(fmt::format("negative size for {}", Quote(name)));
      if (static_cast<uint64_t>(sz) > total - pos) return TarError("unexpected EOF");
      std::string_view body(data + pos, static_cast<size_t>(sz));
      pos += (static_cast<size_t>(sz) + kBlock - 1) / kBlock * kBlock;
      if (pos > total) return TarError("unexpected EOF");
      if (type == 'x') {
        if (Error e = ReadPAXRecords(body, pax)) return e;
      } else if (type == 'g') {
        std::map<std::string, std::string> global;
        if (Error e = ReadPAXRecords(body, global)) return e;
        if (global.count("path") != 0 || global.count("size") != 0)
          return UnsafeError("global PAX header sets entry paths or sizes");
      } else if (type == 'L') {
        longName = std::string(body.substr(0, strnlen(body.data(), body.size())));
      }
      continue;
    }
    // A real entry: its effective name and size.
    std::string path = name;
    if (longName) path = *longName;
    if (auto it = pax.find("path"); it != pax.end()) path = it->second;
    if (auto it = pax.find("size"); it != pax.end()) {
      int64_t v = 0;
      bool neg = !it->second.empty() && it->second[0] == '-';
      std::string_view digits = std::string_view(it->second).substr(neg ? 1 : 0);
      if (digits.empty()) return TarError("invalid PAX size");
      for (char c : digits) {
        if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) return TarError("invalid PAX size");
        v = v * 10 + (c - '0');
      }
      sz = neg ? -v : v;
    }
    pax.clear();
    longName.reset();
    if (static_cast<int64_t>(items.size()) + 1 > kMaxArchiveEntries)
      return UnsafeError("entry count exceeds limit");
    bool isDir = type == '5';
    std::string clean = path;
    if (isDir && clean.size() > 1 && clean.back() == '/') clean.pop_back();
    if (std::string why = PathViolation(clean); !why.empty())
      return UnsafeError(fmt::format("unsafe entry path {} ({})", Quote(path), why));
    pathBytes += clean.size();
    if (pathBytes > kEntryPathByteBudget) return UnsafeError("path byte budget exceeded");
    std::string key = skilltree::FoldKey(clean);
    if (!keys.insert(key).second || (isDir ? fileKeys.count(key) != 0 : dirKeys.count(key) != 0))
      return UnsafeError(fmt::format("duplicate or Windows-colliding entry {}", Quote(clean)));
    for (size_t s = key.find('/'); s != std::string::npos; s = key.find('/', s + 1)) {
      std::string parent = key.substr(0, s);
      if (fileKeys.count(parent) != 0)
        return UnsafeError(fmt::format("duplicate or Windows-colliding entry {}", Quote(clean)));
      dirKeys.insert(std::move(parent));
    }
    if (isDir) dirKeys.insert(key);
    if (type != '0' && type != '\0' && !isDir)
      return UnsafeError(
          fmt::format("unsupported entry type {} for {}", TypeText(type), Quote(clean)));
    if (!isDir) fileKeys.insert(key);
    uint32_t perm = static_cast<uint32_t>(*mode) & 07777;
    if (!isDir && perm != 0644 && perm != 0755)
      return UnsafeError(fmt::format("unsupported file mode {:#o} for {}", perm, Quote(clean)));
    if (sz < 0) return UnsafeError(fmt::format("negative size for {}", Quote(clean)));
    if (isDir) sz = 0;  // a directory carries no content
    contentBytes += sz;
    if (contentBytes > limit) return UnsafeError("uncompressed size exceeds limit");
    if (static_cast<uint64_t>(sz) > total - pos) return TarError("unexpected EOF");
    items.push_back(Item{clean, isDir ? Kind::kDir : Kind::kFile, perm, pos, static_cast<size_t>(sz)});
    pos += (static_cast<size_t>(sz) + kBlock - 1) / kBlock * kBlock;
    if (pos > total) return TarError("unexpected EOF");
  }
  (void)ended;
  return {};
}

std::string ParentOf(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? std::string() : p.substr(0, s);
}

}  // namespace

struct TarGzipStream::State {
  explicit State(int64_t lim)
      : limit(lim < 0 ? 0 : lim),
        buf(static_cast<size_t>(limit) + kHeaderAllowance +
            static_cast<size_t>(kMaxArchiveEntries) * 3 * kBlock),
        inflater(buf) {}
  int64_t limit;
  uint64_t fed = 0;
  Buffer buf;
  StreamInflater inflater;
  std::vector<Item> items;
  bool checked = false;
};

TarGzipStream::TarGzipStream(int64_t limit) : s_(std::make_unique<State>(limit)) {}
TarGzipStream::~TarGzipStream() = default;
TarGzipStream::TarGzipStream(TarGzipStream&&) noexcept = default;
TarGzipStream& TarGzipStream::operator=(TarGzipStream&&) noexcept = default;

void TarGzipStream::Feed(std::string_view chunk) {
  s_->fed += chunk.size();
  if (s_->fed > static_cast<uint64_t>(s_->limit) || s_->buf.data() == nullptr) return;
  s_->inflater.Feed(chunk);
}

Error TarGzipStream::Finish() {
  s_->checked = false;
  s_->items.clear();
  if (s_->fed > static_cast<uint64_t>(s_->limit)) {
    return UnsafeError("compressed package exceeds limit");
  }
  if (s_->buf.data() == nullptr)
    return Errorf("{}: open gzip: {}", ErrUnsafeArchive(), Error::New("cannot reserve memory"));
  if (Error e = s_->inflater.Finish()) return e;
  if (Error e = ParseAndValidate(s_->buf.data(), s_->inflater.Produced(), s_->limit, s_->items))
    return e;
  s_->checked = true;
  return {};
}

namespace {

// Writes one checked file entry below root: created exclusively, never
// through a link, with the entry's mode whatever the umask.
Error WriteItem(const fsutil::Root& root, const Item& it, const char* data) {
  auto f = root.OpenFile(it.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, it.mode);
  if (!f.ok()) return Errorf("extract {}: {}", Quote(it.path), f.error());
  if (Error e = f->Write(std::string_view(data + it.offset, it.size)))
    return Errorf("extract {}: {}", Quote(it.path), e);
  if (Error e = f->Chmod(it.mode)) return Errorf("extract {}: {}", Quote(it.path), e);
  if (Error e = f->Close()) return Errorf("extract {}: {}", Quote(it.path), e);
  return {};
}

// At most this many threads write files; each file is written whole by one.
constexpr unsigned kMaxWriters = 4;
// Below this much content one thread writes everything: starting more
// would cost more than they save.
constexpr size_t kParallelWriteBytes = 4u << 20;

}  // namespace

Error TarGzipStream::WriteTo(const std::string& dest) const {
  if (!s_->checked) return Error::New("extract: the archive has not been checked");
  if (Error e = fsutil::MkdirAll(dest, 0750))
    return Errorf("{}: mkdir destination: {}", ErrUnsafeArchive(), e);
  auto root = fsutil::Root::Open(dest);
  if (!root.ok()) return Errorf("{}: mkdir destination: {}", ErrUnsafeArchive(), root.error());
  std::set<std::string> made;  // directories known to exist
  auto ensureDir = [&](const std::string& rel) -> Error {
    if (rel.empty() || made.count(rel) != 0) return {};
    if (Error e = root->MkdirAll(rel, 0750)) return e;
    for (std::string p = rel; !p.empty(); p = ParentOf(p)) made.insert(p);
    return {};
  };
  const char* data = s_->buf.data();
  const std::vector<Item>& items = s_->items;
  // Every directory first, in entry order; the files then, by several
  // threads when there is enough to write. The outcome is the serial one:
  // the error of the first entry in archive order that fails (later ones may
  // have been written, as they would be before a failure in the middle of
  // the serial write; a failed extraction leaves its destination to be
  // removed).
  Error dirError;  // of the first entry whose directory failed
  std::vector<size_t> files;
  size_t fileBytes = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    const std::string& dir = it.kind == Kind::kDir ? it.path : ParentOf(it.path);
    if (Error e = ensureDir(dir)) {
      dirError = Errorf("extract {}: {}", Quote(it.path), e);
      break;
    }
    if (it.kind == Kind::kFile) {
      files.push_back(i);
      fileBytes += it.size;
    }
  }
  std::vector<Error> errors(files.size());
  // The lowest failed position so far: a writer skips files after it.
  std::atomic<size_t> firstFailed{files.size()};
  parallel::ForEach(files.size(), fileBytes >= kParallelWriteBytes ? kMaxWriters : 1,
                    [&](size_t k) {
                      if (k > firstFailed.load()) return;
                      errors[k] = WriteItem(*root, items[files[k]], data);
                      if (errors[k]) {
                        size_t seen = firstFailed.load();
                        while (k < seen && !firstFailed.compare_exchange_weak(seen, k)) {
                        }
                      }
                    });
  for (Error& e : errors)
    if (e) return std::move(e);
  return dirError;
}

Error ValidateTarGzip(std::string_view archive, int64_t limit) {
  TarGzipStream stream(limit);
  stream.Feed(archive);
  return stream.Finish();
}

Error ExtractTarGzipBytes(std::string_view archive, const std::string& dest, int64_t limit) {
  TarGzipStream stream(limit);
  stream.Feed(archive);
  if (Error e = stream.Finish()) return e;
  return stream.WriteTo(dest);
}

Error ExtractTarGzip(const ChunkReader& read, const std::string& dest, int64_t limit) {
  if (limit < 0) limit = 0;
  std::string bytes;
  size_t want = static_cast<size_t>(limit) + 1;
  bytes.resize(std::min<size_t>(want, 1 << 20));
  size_t have = 0;
  while (have < want) {
    if (have == bytes.size()) bytes.resize(std::min(want, bytes.size() * 2));
    auto n = read(bytes.data() + have, bytes.size() - have);
    if (!n.ok()) return Errorf("{}: read package: {}", ErrUnsafeArchive(), n.error());
    if (*n == 0) break;
    have += *n;
  }
  if (have > static_cast<size_t>(limit)) return UnsafeError("compressed package exceeds limit");
  bytes.resize(have);
  return ExtractTarGzipBytes(bytes, dest, limit);
}

}  // namespace zv::remote_registry
