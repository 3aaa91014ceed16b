/*
 * Checks a checkpoint folder against its manifest, first as whole files and then entry by entry.
 * VerifyCheckpointAuthority must pass before entries are walked, since the walk itself does not
 * check the manifest's seal or MAC. ForEachCheckpointEntry then stacks pull-style readers (file,
 * buffer, decompressor or decryptor, tar) and WalkTar drives them, matching members to manifest
 * entries and handing content to a visitor. A visitor works in two stages: it consumes the
 * content, then the step it returned runs once the digest matched. VerifyCheckpointDir supplies a
 * visitor that counts entries and probes databases, and VerifyCheckpoint wraps this for one id and
 * returns JSON.
 */
#include "state/backups/checkpoint_verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/checkpoint_create.h"
#include "state/backups/checkpoint_manifest.h"
#include "state/backups/checkpoint_sqlite.h"
#include "state/backups/util.h"
#include "platform/fsutil/errors.h"

namespace zv::backups {

json::Value VerificationJSON(const CheckpointVerification& v) {
  json::Object o;
  o.Append("id", json::Value(v.ID));
  o.Append("ok", json::Value(v.OK));
  o.Append("entries", json::Value(v.Entries));
  o.Append("bytes", json::Value(v.Bytes));
  o.Append("databases", json::Value(v.Databases));
  o.Append("secrets", json::Value(v.Secrets));
  o.Append("key_status", json::Value(v.KeyStatus));
  // The "warnings" key is left out when there are none, so readers of the JSON must treat it as
  // optional.
  if (!v.Warnings.empty()) {
    json::Array w;
    for (const std::string& s : v.Warnings) w.emplace_back(s);
    o.Append("warnings", json::Value(std::move(w)));
  }
  return json::Value(std::move(o));
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

// Call this once per object, before Read: fd_ is simply replaced. path_ is kept so that later read
// errors can name the file.
Error FileSource::Open(const std::string& path) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  return {};
}

// Passes short reads on as they come; 0 means end of file. Only an interrupted call is retried.
Result<size_t> FileSource::Read(char* p, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, p, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return fsutil::NewPathError("read", path_, fsutil::Errno(errno));
  }
}

Error CopyToNewFile(const std::string& path, ByteSource& source, uint32_t mode) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. The mode counts only when the
  // file is created, and the process umask still applies to it; a file that already exists keeps
  // its own mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fsutil::NewPathError("open", path, fsutil::Errno(errno));
  std::string buf(1 << 16, '\0');
  Error err;
  for (;;) {
    auto n = source.Read(buf.data(), buf.size());
    if (!n.ok()) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    std::string_view d(buf.data(), *n);
    // write may take fewer bytes than offered, so the view shrinks until it is empty: if 40000 of
    // 65536 bytes are taken, the next call offers the other 25536.
    while (!d.empty() && !err) {
      ssize_t w = ::write(fd, d.data(), d.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        err = fsutil::NewPathError("write", path, fsutil::Errno(errno));
      } else {
        d.remove_prefix(static_cast<size_t>(w));
      }
    }
    if (err) break;
  }
  // Flushed only when every byte was written, so the first error is the one reported. After a
  // failure the partial file stays on disk and its removal is up to the caller.
  if (!err && ::fsync(fd) != 0) err = fsutil::NewPathError("sync", path, fsutil::Errno(errno));
  if (err) {
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return fsutil::NewPathError("close", path, fsutil::Errno(errno));
  return {};
}

namespace {

Error Fail(const char* code, std::string detail, std::vector<std::string> remediation = {}) {
  return NewCheckpointError(code, Corrupt(detail), std::move(remediation));
}

// A Zstandard stream held to one worker and 1 GiB of window.
class ZstdSource final : public ByteSource {
 public:
  // Borrows r, which must outlive this object. Init must succeed before the first Read, as dctx_
  // is null until then.
  explicit ZstdSource(ByteSource* r) : r_(r), in_(ZSTD_DStreamInSize(), '\0') {}
  ~ZstdSource() override {
    if (dctx_) ZSTD_freeDCtx(dctx_);
  }
  Error Init() {
    dctx_ = ZSTD_createDCtx();
    if (dctx_ == nullptr) return Error::New("backups: zstd: out of memory");
    // The value is a base-2 logarithm: 2^30 bytes is 1 GiB. A frame that declares a larger window
    // makes ZSTD_decompressStream fail, which bounds the memory an archive can demand.
    ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, 30);
    return {};
  }
  Result<size_t> Read(char* p, size_t n) override {
    // With no room for output, out.pos could never rise above zero in the loop below.
    if (n == 0) return size_t{0};
    for (;;) {
      // Refills only once the previous input is used up. One input buffer can expand into many
      // output buffers, so several Read calls may pass before the source is touched again.
      if (in_pos_ == in_len_ && !eof_) {
        ZV_ASSIGN_OR_RETURN(in_len_, r_->Read(in_.data(), in_.size()));
        in_pos_ = 0;
        if (in_len_ == 0) eof_ = true;
      }
      ZSTD_inBuffer in{in_.data(), in_len_, in_pos_};
      ZSTD_outBuffer out{p, n, 0};
      size_t rc = ZSTD_decompressStream(dctx_, &out, &in);
      in_pos_ = in.pos;
      if (ZSTD_isError(rc)) return Zerr(ZSTD_getErrorName(rc));
      frame_done_ = rc == 0;
      // A round may consume input without producing output, for example on a frame header.
      // Returning 0 then would look like the end of the stream to the caller, so the loop goes on
      // instead.
      if (out.pos > 0) return out.pos;
      if (eof_ && in_pos_ == in_len_) {
        if (!frame_done_) return Zerr("unexpected EOF");
        return size_t{0};
      }
    }
  }

 private:
  static Error Zerr(std::string_view what) {
    return Fail("checkpoint.corrupt", fmt::format("zstd: {}", what));
  }
  ByteSource* r_;
  ZSTD_DCtx* dctx_ = nullptr;
  std::string in_;
  size_t in_len_ = 0, in_pos_ = 0;
  bool eof_ = false;
  bool frame_done_ = true;
};

// One member after extended headers are applied. The type is the tar type flag, with '0' for a
// regular file and '2' for a symbolic link; linkname matters only for links.
struct TarMember {
  std::string name;
  char type = 0;
  std::string linkname;
  int64_t size = 0;
};

Error StreamError(std::string_view what) {
  return Fail("checkpoint.corrupt", fmt::format("archive stream: {}", what),
              {"The archive is damaged or truncated. Use another checkpoint."});
}

// A tar reader for ustar/PAX archives (GNU long names too).
class TarReader {
 public:
  explicit TarReader(ByteSource* r) : r_(r) {}

  // The next member, or none at the end of the archive.
  Result<std::optional<TarMember>> Next() {
    // Moves past whatever the caller left unread of the previous member, plus its padding, so that
    // the next 512 bytes are a header. Callers may therefore abandon a member halfway.
    ZV_TRY_STATUS(SkipRest());
    // Extended headers come before the member they describe. Their values gather here across loop
    // rounds and are dropped when Next returns, so they never leak into a later member.
    std::map<std::string, std::string> pax;
    std::string long_name, long_link;
    for (;;) {
      char h[512];
      ZV_ASSIGN_OR_RETURN(size_t got, ReadFull(*r_, h, sizeof h));
      const bool pending = !pax.empty() || !long_name.empty() || !long_link.empty();
      // A source that stops exactly on a header boundary counts as the end even without zero
      // blocks. A cut at such a point is caught later, by the embedded manifest check or by the
      // search for entries never seen.
      if (got == 0) {
        if (pending) return StreamError("extended header without a member");
        return std::optional<TarMember>();
      }
      if (got != sizeof h) return StreamError("unexpected EOF");
      if (std::all_of(h, h + 512, [](char c) { return c == 0; })) {
        if (pending) return StreamError("extended header without a member");
        // End of archive: a second zero block may follow.
        char h2[512];
        // The second zero block may be absent, but if anything follows it must be a full block of
        // zeros.
        ZV_ASSIGN_OR_RETURN(size_t got2, ReadFull(*r_, h2, sizeof h2));
        if (got2 != 0 && got2 != sizeof h2) return StreamError("unexpected EOF");
        if (got2 == sizeof h2 && !std::all_of(h2, h2 + 512, [](char c) { return c == 0; }))
          return StreamError("data after the end-of-archive marker");
        return std::optional<TarMember>();
      }
      if (!ChecksumOK(h)) return StreamError("invalid tar header checksum");
      int64_t size = 0;
      // The size field is 12 bytes at offset 124 of the header.
      if (!Number(h + 124, 12, &size) || size < 0) return StreamError("invalid tar size");
      char type = h[156];
      if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
        // The size comes from the archive and is about to be allocated in one piece, so it is
        // capped at 64 MiB (67108864 bytes) first.
        if (size > (64 << 20)) return StreamError("extended header too large");
        std::string data(static_cast<size_t>(size), '\0');
        ZV_TRY_STATUS(ReadExact(data.data(), data.size()));
        ZV_TRY_STATUS(Skip(Pad(size)));
        // Global headers ('g') match no branch: their data is read past and has no effect on names
        // or sizes.
        if (type == 'x') {
          ZV_TRY_STATUS(ParsePax(data, &pax));
        } else if (type == 'L') {
          long_name = data.substr(0, data.find('\0'));
        } else if (type == 'K') {
          long_link = data.substr(0, data.find('\0'));
        }
        continue;
      }
      TarMember m;
      // Old archives mark a regular file with a NUL type. Folding it into '0' leaves WalkTar one
      // value to test.
      m.type = type == '\0' ? '0' : type;
      std::string name = Field(h, 100);
      // The prefix field exists only in headers with the ustar magic. Prefix "a/b" with name
      // "c.txt" gives "a/b/c.txt".
      std::string prefix = std::memcmp(h + 257, "ustar", 5) == 0 ? Field(h + 345, 155) : "";
      m.name = prefix.empty() ? name : prefix + "/" + name;
      if (!long_name.empty()) m.name = long_name;
      m.linkname = Field(h + 157, 100);
      if (!long_link.empty()) m.linkname = long_link;
      // PAX values are applied last and so win over GNU long names, which in turn win over the
      // fixed header fields.
      if (auto it = pax.find("path"); it != pax.end()) m.name = it->second;
      if (auto it = pax.find("linkpath"); it != pax.end()) m.linkname = it->second;
      // Eleven octal digits reach only 8589934591 bytes, just under 8 GiB, so larger files may
      // carry their size here. It must replace the header's value before remaining_ and pad_ are
      // set, or the next header would be looked for in the wrong place.
      if (auto it = pax.find("size"); it != pax.end()) {
        char* end = nullptr;
        long long v = std::strtoll(it->second.c_str(), &end, 10);
        if (end == it->second.c_str() || *end != '\0' || v < 0)
          return StreamError("invalid PAX size");
        size = v;
      }
      m.size = size;
      remaining_ = size;
      pad_ = Pad(size);
      return std::optional<TarMember>(std::move(m));
    }
  }

  // Content of the current member.
  Result<size_t> Read(char* p, size_t n) {
    // Never reads beyond the member, so padding is left to SkipRest. Zero means the member is
    // finished; a source that ends sooner is an error, so callers cannot mistake truncation for a
    // short file. While content is left, n must be above zero.
    if (remaining_ == 0) return size_t{0};
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n)));
    ZV_ASSIGN_OR_RETURN(size_t got, r_->Read(p, want));
    if (got == 0) return StreamError("unexpected EOF");
    remaining_ -= static_cast<int64_t>(got);
    return got;
  }

 private:
  // Bytes needed to fill the last 512-byte block. For 700, 700 % 512 is 188 and the result is 324;
  // for 1024 the outer modulo turns 512 into 0.
  static int64_t Pad(int64_t size) { return (512 - size % 512) % 512; }
  // A value that fills its field has no terminating NUL, so the scan is bounded by n.
  static std::string Field(const char* f, size_t n) {
    size_t len = 0;
    while (len < n && f[len] != '\0') ++len;
    return std::string(f, len);
  }
  // The sum covers all 512 header bytes as unsigned values, with the checksum's own eight bytes
  // (148 to 155) counted as spaces, because that is how they stood when the sum was made.
  static bool ChecksumOK(const char* h) {
    int64_t want = 0;
    if (!Number(h + 148, 8, &want)) return false;
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i)
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    return static_cast<int64_t>(sum) == want;
  }
  // Reads a numeric header field in either of its two encodings and returns false on malformed
  // input. A blank field reads as 0.
  static bool Number(const char* f, size_t n, int64_t* out) {
    // The top bit of the first byte marks a big-endian binary number, used for values too large
    // for octal. Bytes 80 00 ... 01 00 give 256.
    if (static_cast<unsigned char>(f[0]) & 0x80) {  // base-256
      int64_t v = static_cast<unsigned char>(f[0]) & 0x7F;
      for (size_t i = 1; i < n; ++i) {
        // Shifting a larger v left by eight bits would overflow int64_t.
        if (v > (INT64_MAX >> 8)) return false;
        v = (v << 8) | static_cast<unsigned char>(f[i]);
      }
      *out = v;
      return true;
    }
    size_t i = 0;
    while (i < n && (f[i] == ' ' || f[i] == '\0')) ++i;
    int64_t v = 0;
    bool any = false;
    // Octal digits: "0000644" gives 6*64 + 4*8 + 4 = 420. The callers' fields are at most 12
    // digits, or 36 bits, so v cannot overflow. After the digits only spaces and NULs may follow.
    for (; i < n && f[i] >= '0' && f[i] <= '7'; ++i) {
      v = v * 8 + (f[i] - '0');
      any = true;
    }
    for (; i < n; ++i)
      if (f[i] != ' ' && f[i] != '\0') return false;
    *out = any ? v : 0;
    return true;
  }
  // Each record reads "<len> <key>=<value>\n", where len counts the whole record including its own
  // digits. In "12 path=a/b\n" sp is 2 and len is 12, so rec takes the 8 bytes "path=a/b". A
  // repeated key keeps its last value.
  static Error ParsePax(std::string_view d, std::map<std::string, std::string>* out) {
    while (!d.empty()) {
      size_t sp = d.find(' ');
      if (sp == std::string_view::npos) return StreamError("invalid PAX record");
      size_t len = 0;
      for (size_t i = 0; i < sp; ++i) {
        if (d[i] < '0' || d[i] > '9') return StreamError("invalid PAX record");
        len = len * 10 + static_cast<size_t>(d[i] - '0');
      }
      // Makes the arithmetic below it valid: len - sp - 2 cannot wrap and the record cannot run
      // past the data. A record that starts with a space has len 0 and is refused here as well.
      if (len <= sp + 1 || len > d.size() || d[len - 1] != '\n')
        return StreamError("invalid PAX record");
      std::string_view rec = d.substr(sp + 1, len - sp - 2);
      // Splits at the first '=', so a value may contain further ones.
      size_t eq = rec.find('=');
      if (eq == std::string_view::npos) return StreamError("invalid PAX record");
      (*out)[std::string(rec.substr(0, eq))] = std::string(rec.substr(eq + 1));
      d.remove_prefix(len);
    }
    return {};
  }
  Error ReadExact(char* p, size_t n) {
    ZV_ASSIGN_OR_RETURN(size_t got, ReadFull(*r_, p, n));
    if (got != n) return StreamError("unexpected EOF");
    return {};
  }
  // Reads the bytes and drops them, so an archive cut inside skipped data is still reported as
  // truncated.
  Error Skip(int64_t n) {
    char buf[4096];
    while (n > 0) {
      size_t k = static_cast<size_t>(std::min<int64_t>(n, sizeof buf));
      ZV_TRY_STATUS(ReadExact(buf, k));
      n -= static_cast<int64_t>(k);
    }
    return {};
  }
  Error SkipRest() {
    ZV_TRY_STATUS(Skip(remaining_));
    remaining_ = 0;
    ZV_TRY_STATUS(Skip(pad_));
    pad_ = 0;
    return {};
  }
  ByteSource* r_;
  int64_t remaining_ = 0;
  int64_t pad_ = 0;
};

// The content of one member as the visitor sees it: exactly size bytes, all
// of them hashed.
class MemberSource final : public ByteSource {
 public:
  // left_ starts at the manifest's size. WalkTar has already checked that this equals the member's
  // size, so it runs down together with the TarReader's own count.
  MemberSource(TarReader& tr, int64_t size) : tr_(tr), left_(size) {}
  Result<size_t> Read(char* p, size_t n) override {
    if (left_ == 0) return size_t{0};
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    ZV_ASSIGN_OR_RETURN(size_t got, tr_.Read(p, want));
    sha_.Update(p, got);
    left_ -= static_cast<int64_t>(got);
    return got;
  }
  // Reads what the visitor left over, so that the digest covers the whole member however little
  // the visitor wanted. The loop ends because TarReader::Read reports an early end as an error
  // rather than as 0.
  Error Drain(const std::string& name) {
    char buf[1 << 15];
    while (left_ > 0) {
      auto n = Read(buf, sizeof buf);
      if (!n.ok())
        return Fail("checkpoint.corrupt",
                    fmt::format("read {}: {}", strutil::Quote(name), n.error().Message()));
    }
    return {};
  }
  // Matches the manifest's digest only after Drain has succeeded; before that it may cover just
  // part of the content.
  std::string Digest() { return sha_.HexDigest(); }

 private:
  TarReader& tr_;
  int64_t left_;
  Sha256 sha_;
};

// A buffered reader over a source.
class Buffered final : public ByteSource {
 public:
  Buffered(ByteSource* r, size_t size) : r_(r), buf_(size, '\0') {}
  Result<size_t> Read(char* p, size_t n) override {
    if (pos_ == len_) {
      // The buffer is empty at this point, so a large request can go straight to the source
      // without upsetting the order of bytes.
      if (n >= buf_.size()) return r_->Read(p, n);
      ZV_ASSIGN_OR_RETURN(len_, r_->Read(buf_.data(), buf_.size()));
      pos_ = 0;
      if (len_ == 0) return size_t{0};
    }
    // May return less than asked: with 100 bytes left in the buffer, a request for 4096 gets 100.
    // Callers that need an exact count have to loop.
    size_t k = std::min(n, len_ - pos_);
    std::memcpy(p, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  ByteSource* r_;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;
};

using ManifestStep = std::function<Error(const std::string& bytes)>;

// Walks one stream to its end. The main archive passes a manifest_step and the secrets stream
// passes null, in which case saw_manifest is not touched and may be null too. Any failure ends the
// walk at once.
Error WalkTar(const ctx::Context& ctx, TarReader& tr,
              const std::map<std::string, const CheckpointEntry*>& expected,
              std::set<std::string>& seen, bool secrets_pass, const CheckpointEntryVisitor& visit,
              const ManifestStep* manifest_step, bool* saw_manifest) {
  for (;;) {
    // Cancellation is noticed between members, not while one is being read.
    ZV_TRY_STATUS(ctx.Err());
    ZV_ASSIGN_OR_RETURN(std::optional<TarMember> member, tr.Next());
    if (!member) return {};
    if (manifest_step != nullptr && member->name == kEmbeddedManifestName) {
      constexpr int64_t kMax = 256 << 20;
      std::string bytes;
      char buf[1 << 15];
      for (;;) {
        auto n = tr.Read(buf, sizeof buf);
        if (!n.ok())
          return Fail("checkpoint.corrupt",
                      fmt::format("embedded manifest: {}", n.error().Message()));
        if (*n == 0) break;
        bytes.append(buf, *n);
        // Checked as the data grows, so memory stays within one 32 KiB read of the 256 MiB cap.
        if (static_cast<int64_t>(bytes.size()) > kMax)
          return Fail("checkpoint.corrupt", "embedded manifest: too large");
      }
      ZV_TRY_STATUS((*manifest_step)(bytes));
      *saw_manifest = true;
      // The embedded manifest has to be the last member. That position is what lets its presence
      // show that the archive was not cut short.
      ZV_ASSIGN_OR_RETURN(std::optional<TarMember> after, tr.Next());
      if (after) return Fail("checkpoint.tampered", "entries after embedded manifest");
      return {};
    }
    ZV_ASSIGN_OR_RETURN(TarEntryNameParts parts, TarEntryName(member->name));
    const std::string key = parts.root + "/" + parts.rel;
    auto it = expected.find(key);
    // Refuses three cases alike: a name the manifest does not list, a second member for the same
    // entry, and an entry in the wrong stream, such as a secret in the main archive.
    if (it == expected.end() || seen.count(key) || it->second->Secret != secrets_pass)
      return Fail("checkpoint.tampered",
                  fmt::format("unexpected archive entry {}", strutil::Quote(member->name)));
    seen.insert(key);
    const CheckpointEntry& e = *it->second;
    if (e.Type == "symlink") {
      if (member->type != '2' || member->linkname != e.Target)
        return Fail("checkpoint.tampered",
                    fmt::format("symlink entry mismatch {}", strutil::Quote(member->name)));
      ZV_ASSIGN_OR_RETURN(std::function<Error()> finish, visit(nullptr, e));
      if (finish) ZV_TRY_STATUS(finish());
      continue;
    }
    // Settled before the visitor runs, so it is never given content of the wrong type or length.
    if (member->type != '0' || member->size != e.Size)
      return Fail("checkpoint.tampered",
                  fmt::format("file entry mismatch {}", strutil::Quote(member->name)));
    MemberSource data(tr, e.Size);
    // The order matters: the visitor sees bytes that are not yet verified, Drain completes the
    // hash, and only a matching digest lets finish run. Work that relies on the content being
    // right belongs in finish.
    ZV_ASSIGN_OR_RETURN(std::function<Error()> finish, visit(&data, e));
    ZV_TRY_STATUS(data.Drain(member->name));
    if (data.Digest() != e.SHA256)
      return Fail("checkpoint.corrupt", fmt::format("digest mismatch {}", key),
                  {"The archive is damaged. Use another checkpoint."});
    if (finish) ZV_TRY_STATUS(finish());
  }
}

}  // namespace

Error VerifyCheckpointAuthority(const std::string& dir, const CheckpointManifest& m,
                                const CheckpointKey* key, CheckpointVerification& result) {
  // The digest is recomputed from the manifest and compared with the one it carries before its
  // other fields are used.
  ZV_ASSIGN_OR_RETURN(std::string digest, MetadataDigest(m));
  if (digest != m.MetadataSHA256)
    return Fail("checkpoint.tampered", "checkpoint manifest seal mismatch",
                {"The checkpoint manifest was modified. Use another checkpoint (`zv backups "
                 "list`)."});
  if (!m.Archive) return Fail("checkpoint.corrupt", "checkpoint has no archive");
  // The recorded name must equal the fixed one, and the path below is built from the constant, so
  // a manifest cannot point the check at another file.
  if (m.Archive->File != "archive.tar.zst")
    return Fail("checkpoint.unsafe_path", "unexpected archive name");
  auto archive = HashFile(pathx::Join({dir, "archive.tar.zst"}));
  if (!archive.ok())
    return Fail("checkpoint.corrupt", fmt::format("read archive: {}", archive.error().Message()));
  if (archive->hex != m.Archive->SHA256 || archive->size != m.Archive->Size)
    return Fail("checkpoint.corrupt", "archive digest mismatch",
                {"The archive is damaged. Use another checkpoint (`zv backups list`)."});
  if (m.Secrets) {
    if (m.Secrets->File != "secrets.bin")
      return Fail("checkpoint.unsafe_path", "unexpected secrets file name");
    auto sec = HashFile(pathx::Join({dir, "secrets.bin"}));
    if (!sec.ok() || sec->hex != m.Secrets->SHA256 || sec->size != m.Secrets->Size)
      return Fail("checkpoint.corrupt", "secrets blob digest mismatch");
  }
  // Without a key, only a recorded MAC changes the status to "missing". Otherwise KeyStatus keeps
  // what the caller set, which is "none" in VerifyCheckpointDir.
  if (key == nullptr) {
    if (!m.MAC.empty()) result.KeyStatus = "missing";
    return {};
  }
  // The digests above show only that the files agree with the manifest, and anyone who edits both
  // can recompute them. The MAC also depends on the key.
  if (!ConstantTimeEqual(ComputeCheckpointMAC(*key, m), m.MAC))
    return Fail("checkpoint.tampered", "checkpoint authentication failed",
                {"The checkpoint does not match its protected key. Do not restore it; use "
                 "another checkpoint."});
  result.KeyStatus = "ok";
  return {};
}

Error ForEachCheckpointEntry(const ctx::Context& ctx, const std::string& dir,
                             const CheckpointManifest& m, const CheckpointKey* key,
                             const CheckpointEntryVisitor& visit) {
  std::map<std::string, const CheckpointEntry*> expected;
  // The map points into m.Entries, so m must stay unchanged for the whole walk.
  for (const CheckpointEntry& e : m.Entries) expected[e.Root + "/" + e.Rel] = &e;
  std::set<std::string> seen;
  {
    // Each reader holds a pointer to the one declared before it. Keep this order, so that they are
    // destroyed from the outermost inwards.
    FileSource file;
    ZV_TRY_STATUS(file.Open(pathx::Join({dir, "archive.tar.zst"})));
    Buffered buffered(&file, 1 << 17);
    ZstdSource zstd(&buffered);
    ZV_TRY_STATUS(zstd.Init());
    TarReader tr(&zstd);
    bool saw_manifest = false;
    ManifestStep step = [&](const std::string& bytes) -> Error {
      ZV_ASSIGN_OR_RETURN(CheckpointManifest embedded, DecodeCheckpointManifest(bytes));
      // Ties the archive to the manifest beside it, so that an archive taken from another
      // checkpoint is refused.
      if (embedded.MetadataSHA256 != m.MetadataSHA256 || embedded.ID != m.ID)
        return Fail("checkpoint.tampered", "embedded manifest differs from sidecar");
      return {};
    };
    ZV_TRY_STATUS(WalkTar(ctx, tr, expected, seen, false, visit, &step, &saw_manifest));
    if (!saw_manifest)
      return Fail("checkpoint.corrupt", "archive is truncated (no embedded manifest)",
                  {"The archive was cut short, for example by an interrupted copy. Use another "
                   "checkpoint."});
  }
  // The second pass shares seen with the first, so the final check covers both streams. Without a
  // key it is skipped.
  if (m.Secrets && key != nullptr) {
    if (m.Secrets->Cipher != "aes-256-gcm-stream")
      return Fail("checkpoint.corrupt",
                  fmt::format("unsupported secrets cipher {}", strutil::Quote(m.Secrets->Cipher)));
    FileSource file;
    ZV_TRY_STATUS(file.Open(pathx::Join({dir, "secrets.bin"})));
    Buffered buffered(&file, 4096);
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<SecretsReader> sr,
                        SecretsReader::New(*key, m.ID, &buffered));
    TarReader tr(sr.get());
    ZV_TRY_STATUS(WalkTar(ctx, tr, expected, seen, true, visit, nullptr, nullptr));
    // The tar reader stops at its end marker. Reading on until 0 takes the decrypting reader to
    // its own end, so an error it reports only there is not missed.
    char buf[4096];
    for (;;) {
      ZV_ASSIGN_OR_RETURN(size_t n, sr->Read(buf, sizeof buf));
      if (n == 0) break;
    }
  }
  // The walks refuse extra members; this finds the ones that never came. Secret entries are
  // excused only when there is no key. With a key but no secrets section in the manifest, they are
  // reported as missing.
  for (const auto& [name, e] : expected) {
    if (seen.count(name)) continue;
    if (e->Secret && key == nullptr) continue;
    return Fail("checkpoint.corrupt", fmt::format("archive missing entry {}", name));
  }
  return {};
}

Error VerifyCheckpointDir(const ctx::Context& ctx, const std::string& dir,
                          const CheckpointManifest& m, const CheckpointKey* key,
                          CheckpointVerification& result) {
  result.ID = m.ID;
  // Set before the authority check, which overwrites it only when it has something to say about a
  // key.
  result.KeyStatus = "none";
  ZV_TRY_STATUS(VerifyCheckpointAuthority(dir, m, key, result));
  if (m.Entries.empty())
    return NewCheckpointError(
        "checkpoint.empty", Corrupt(fmt::format("checkpoint {} holds no entries", m.ID)),
        {"Nothing can be restored from it. Use another checkpoint (`zv backups list`)."});
  // The scratch folder is made beside the checkpoint, not in it, so verifying adds nothing to the
  // folder under test. mkdtemp fills in the X characters in place.
  std::string scratch_tpl = pathx::Join({pathx::Dir(dir), ".verify-XXXXXX"});
  if (::mkdtemp(scratch_tpl.data()) == nullptr)
    return fsutil::NewPathError("mkdir", scratch_tpl, fsutil::Errno(errno));
  const std::string scratch = scratch_tpl;
  // Removes the scratch folder on every return below. It holds a reference to scratch, which must
  // therefore be declared first.
  struct Remove {
    const std::string& path;
    ~Remove() { (void)RemoveAll(path); }
  } remove{scratch};
  const std::string probe = pathx::Join({scratch, "probe.db"});
  CheckpointEntryVisitor count = [&](ByteSource* data,
                                     const CheckpointEntry& e) -> Result<std::function<Error()>> {
    if (e.Type == "sqlite") {
      // All databases share one probe path. That works because WalkTar runs the returned step,
      // which unlinks the file, before it visits the next entry.
      ZV_TRY_STATUS(CopyToNewFile(probe, *data, 0600));
      // The inspection waits for this step, so SQLite opens the copy only after its digest
      // matched. A database is counted in Databases alone, not in Entries, Bytes or Secrets.
      return std::function<Error()>([&, e]() -> Error {
        auto info = InspectSQLite(ctx, probe);
        ::unlink(probe.c_str());
        if (!info.ok())
          return Fail("checkpoint.corrupt",
                      fmt::format("{}/{}: {}", e.Root, e.Rel, info.error().Message()));
        if (info->ApplicationID != e.ApplicationID || info->SchemaVersion != e.SchemaVersion)
          return Fail("checkpoint.tampered",
                      fmt::format("database identity changed: {}/{}", e.Root, e.Rel));
        ++result.Databases;
        return {};
      });
    }
    // Links arrive with null data and are only counted.
    if (data != nullptr) {
      char buf[1 << 15];
      for (;;) {
        ZV_ASSIGN_OR_RETURN(size_t n, data->Read(buf, sizeof buf));
        if (n == 0) break;
      }
    }
    // Counting happens here rather than in the visitor, so that after a failure the totals cover
    // only entries that passed. Size and secret are copied into the step.
    return std::function<Error()>([&, size = e.Size, secret = e.Secret]() -> Error {
      ++result.Entries;
      result.Bytes += size;
      if (secret) ++result.Secrets;
      return {};
    });
  };
  ZV_TRY_STATUS(ForEachCheckpointEntry(ctx, dir, m, key, count));
  // A missing key does not fail the verification: the secrets file's digest was checked, but its
  // entries were not, and the warning tells the user so.
  if (m.Secrets && key == nullptr)
    result.Warnings.push_back(
        fmt::format("{} secret file(s) cannot be verified or restored: checkpoint key missing",
                    m.Secrets->Count));
  // Set last, so an early return leaves the default false in place.
  result.OK = true;
  return {};
}

Result<CheckpointVerification> VerifyCheckpointDir(const ctx::Context& ctx, const std::string& dir,
                                                   const CheckpointManifest& m,
                                                   const CheckpointKey* key) {
  CheckpointVerification v;
  ZV_TRY_STATUS(VerifyCheckpointDir(ctx, dir, m, key, v));
  return v;
}

Result<json::Value> VerifyCheckpoint(const ctx::Context& ctx, std::string_view id) {
  ZV_TRY_STATUS(ctx.Err());
  ZV_ASSIGN_OR_RETURN(CheckpointManifest m, ReadCheckpointManifest(id));
  ZV_ASSIGN_OR_RETURN(std::string dir, CheckpointDir(id));
  std::optional<CheckpointKey> key;
  // Only "checkpoint.key_missing" is tolerated, and verification then goes on without a key. Any
  // other failure to load it is returned, so that a key that cannot be read is not passed off as
  // an absent one.
  auto loaded = LoadCheckpointKey(id);
  if (loaded.ok()) {
    key = *loaded;
  } else {
    const CheckpointError* ce = AsCheckpointError(loaded.error());
    if (ce == nullptr || ce->Code != "checkpoint.key_missing") return loaded.error();
  }
  ZV_ASSIGN_OR_RETURN(CheckpointVerification v,
                      VerifyCheckpointDir(ctx, dir, m, key ? &*key : nullptr));
  return VerificationJSON(v);
}

}  // namespace zv::backups
