/*
 * Creates and stores a random key for a checkpoint, loads it back under strict checks, and seals
 * or opens a framed stream with it. A key goes out through ProtectCheckpointKey into the key file
 * and comes back through LoadCheckpointKey, which parses the file and passes kind and blob on to
 * be unprotected. SecretsWriter buffers plaintext and seals it frame by frame; SecretsReader opens
 * the frames in the same order and needs the same key and id. The writer must be closed, because
 * only Close produces the final frame that lets the reader report the end of the stream.
 */
#include "state/backups/checkpoint_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "state/backups/util.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::backups {

// The function-local static is built on first use, so code that runs during static initialisation
// can already wrap this error.
const Error& ErrCheckpointKeyMissing() {
  static const Error e = Error::Sentinel("backups: checkpoint key missing");
  return e;
}

namespace {

constexpr std::string_view kKeyMagic = "ZVCK1";
// The magic takes five bytes, which leaves two for a one-byte kind and the line feed. Whether kind
// and blob make sense is decided by the later steps.
constexpr size_t kKeyFileMin = 7;
constexpr size_t kKeyFileMax = 65536;

Error KeyMissing(Error err, std::vector<std::string> remediation = {}) {
  return NewCheckpointError("checkpoint.key_missing", std::move(err), std::move(remediation));
}

// Gives a key that exists but cannot be used here the same code and sentinel as an absent one, so
// callers test for one condition; only the text and the hint differ.
Error NotUsable(std::string_view why) {
  return KeyMissing(Errorf("{}: {}", ErrCheckpointKeyMissing(), std::string(why)),
                    {"The key is protected for a different OS user or machine. Restore with "
                     "--skip-secrets and sign in again."});
}

}  // namespace

Result<std::string> CheckpointKeyPath(std::string_view id) {
  // The id becomes a file name, so it is validated before a path is built from it.
  ZV_TRY_STATUS(Validate(id));
  ZV_ASSIGN_OR_RETURN(std::string root, CheckpointsRoot());
  return pathx::Join({root, ".keys", std::string(id) + ".key"});
}

// The label is the HMAC message and the data key is the HMAC key, so different labels give
// unrelated subkeys and the secrets cipher never shares a key with the manifest MAC. The digest is
// written straight into out, which must hold its 32 bytes.
CheckpointKey DeriveSubkey(const CheckpointKey& key, std::string_view label) {
  CheckpointKey out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(label.data()), label.size(), out.data(), &len);
  return out;
}

// The key file is the protection: its folder and the file are the owner's
// alone, so the blob is the key itself.
Result<ProtectedCheckpointKey> ProtectCheckpointKey(const CheckpointKey& key) {
  // Blob is a plain copy of the key, so the caller has to wipe it after use, as NewCheckpointKey
  // does.
  return ProtectedCheckpointKey{std::string(reinterpret_cast<const char*>(key.data()), key.size()),
                                std::string(kOwnerFileProtection)};
}

namespace {

std::mutex& DPAPIMu() {
  static std::mutex mu;
  return mu;
}
// Empty until SwapDataProtectionUnprotect fills it. Hold DPAPIMu while reading or changing what
// the returned reference names.
DataProtectionUnprotectFn& DPAPISlot() {
  static DataProtectionUnprotectFn fn;
  return fn;
}

}  // namespace

// Returns the function that was installed before, so a caller can put it back with a second call.
DataProtectionUnprotectFn SwapDataProtectionUnprotect(DataProtectionUnprotectFn fn) {
  std::lock_guard<std::mutex> lock(DPAPIMu());
  std::swap(fn, DPAPISlot());
  return fn;
}

// The platform is a parameter, so either set of rules can be run on one machine. With "linux", a
// 32-byte blob of kind "owner-file" comes back as the key, while "dpapi-user" fails on its kind
// before the blob is looked at.
Result<CheckpointKey> UnprotectCheckpointKeyFor(std::string_view goos, std::string_view blob,
                                                std::string_view kind) {
  const bool windows = goos == "windows";
  const std::string_view want = windows ? kDPAPIUserProtection : kOwnerFileProtection;
  if (kind != want)
    return Errorf("unsupported key protection {} on {}", strutil::Quote(kind), std::string(goos));
  if (blob.empty()) return Error::New("empty key blob");
  std::string plain;
  if (windows) {
    DataProtectionUnprotectFn fn;
    {
      // The function is copied under the lock and called after it is released, so a call that is
      // slow, or that swaps the slot itself, cannot block on DPAPIMu.
      std::lock_guard<std::mutex> lock(DPAPIMu());
      fn = DPAPISlot();
    }
    if (!fn) return Error::New("the data protection API is not available on this system");
    ZV_ASSIGN_OR_RETURN(plain, fn(blob));
  } else {
    plain = std::string(blob);
  }
  CheckpointKey key{};
  Error err;
  // The error is kept in err instead of being returned here, so that plain is wiped on the failing
  // path too.
  if (plain.size() != key.size()) {
    err = Error::New("unexpected key length");
  } else {
    std::memcpy(key.data(), plain.data(), key.size());
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  if (err) return err;
  return key;
}

Result<CheckpointKey> UnprotectCheckpointKey(std::string_view blob, std::string_view kind) {
  return UnprotectCheckpointKeyFor(HostOS(), blob, kind);
}

Result<NewCheckpointKeyResult> NewCheckpointKey(std::string_view id) {
  NewCheckpointKeyResult out;
  ZV_TRY_STATUS(RandomBytes(out.Key.data(), out.Key.size()));
  auto prot = ProtectCheckpointKey(out.Key);
  if (!prot.ok()) return Errorf("backups: protect checkpoint key: {}", prot.error());
  ZV_ASSIGN_OR_RETURN(std::string path, CheckpointKeyPath(id));
  std::string dir = pathx::Dir(path);
  ZV_TRY_STATUS(fsutil::MkdirAll(dir, 0700));
  // An existing folder keeps whatever rights it had; the key needs it private.
  if (::chmod(dir.c_str(), 0700) != 0)
    return fsutil::NewPathError("chmod", dir, fsutil::Errno(errno));
  // For "owner-file" this is 5 + 10 + 1 + 32 = 48 bytes. The blob is whatever follows the first
  // line feed, so key bytes that happen to equal a line feed do no harm, but a kind must not
  // contain one.
  std::string file = std::string(kKeyMagic) + prot->Kind + "\n" + prot->Blob;
  // The status is checked only after both buffers are wiped; returning it at once would leave key
  // bytes in them when the write fails.
  Error err = fsutil::WriteFileAtomicDurable(path, file, 0600);
  OPENSSL_cleanse(file.data(), file.size());
  OPENSSL_cleanse(prot->Blob.data(), prot->Blob.size());
  ZV_TRY_STATUS(err);
  out.Protection = prot->Kind;
  return out;
}

Result<CheckpointKey> LoadCheckpointKey(std::string_view id) {
  ZV_ASSIGN_OR_RETURN(std::string path, CheckpointKeyPath(id));
  // O_NOFOLLOW makes the open fail with ELOOP when the last path component is a symbolic link, and
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT)
      return KeyMissing(
          Errorf("{}: {}", ErrCheckpointKeyMissing(), std::string(id)),
          {"The checkpoint data key was removed or belongs to another OS user; secrets in this "
           "checkpoint cannot be restored.",
           "Restore without secrets with --skip-secrets, then sign in again (`zv login`)."});
    if (e == ELOOP) return NotUsable("key file is a link");
    return fsutil::NewPathError("open", path, fsutil::Errno(e));
  }
  struct stat st {};
  std::string data;
  Error read_err;
  // Asking the descriptor rather than the path means that type, size, owner and mode belong to the
  // very file being read, even if the path is replaced in between.
  if (::fstat(fd, &st) != 0) {
    read_err = fsutil::NewPathError("stat", path, fsutil::Errno(errno));
  } else if (S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kKeyFileMax)) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // A signal may interrupt the read before it delivers data; that is not a failure, so it is
        // tried again.
        if (errno == EINTR) continue;
        read_err = fsutil::NewPathError("read", path, fsutil::Errno(errno));
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      // The file can grow after fstat, so the limit is applied again here. The data may pass it by
      // up to one buffer, and the size check below then refuses it.
      if (data.size() > kKeyFileMax) break;
    }
    OPENSSL_cleanse(buf, sizeof buf);
  } else {
    // 65537 bytes exceed the upper bound below, so this case ends in the same malformed-file
    // error.
    data.assign(kKeyFileMax + 1, '\0');  // too large, or not a file: malformed
  }
  ::close(fd);
  ZV_TRY_STATUS(read_err);
  // From here on data may hold the key, so each return below wipes it first.
  auto wipe = [&] { OPENSSL_cleanse(data.data(), data.size()); };
  if (data.size() < kKeyFileMin || data.size() > kKeyFileMax ||
      data.compare(0, kKeyMagic.size(), kKeyMagic) != 0) {
    wipe();
    return KeyMissing(Errorf("{}: malformed key file", ErrCheckpointKeyMissing()));
  }
  // The search starts behind the magic. For "owner-file" the line feed is at 15 and the kind is
  // the 10 bytes from 5; a line feed at 5 means an empty kind and is refused.
  size_t lf = data.find('\n', kKeyMagic.size());
  if (lf == std::string::npos || lf == kKeyMagic.size()) {
    wipe();
    return KeyMissing(Errorf("{}: malformed key file", ErrCheckpointKeyMissing()));
  }
  std::string kind = data.substr(kKeyMagic.size(), lf - kKeyMagic.size());
  // An owner-file key is only as private as the file: one that another user
  // owns, or that others may read, is not this user's key.
  if (kind == kOwnerFileProtection && (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) {
    wipe();
    return NotUsable("key file is not private to this user");
  }
  // The blob is a view into data, so the wipe has to come after this call. The returned key is a
  // copy of its own.
  auto key = UnprotectCheckpointKey(std::string_view(data).substr(lf + 1), kind);
  wipe();
  if (!key.ok()) return NotUsable(key.error().Message());
  return key;
}

void RemoveCheckpointKey(std::string_view id) {
  auto path = CheckpointKeyPath(id);
  if (path.ok()) ::unlink(path->c_str());
}

// A source may return less than was asked for, hence the loop. Asking for 16 bytes and getting 10,
// then 6, returns 16; getting 10, then 0, returns 10 without an error, so callers must compare the
// count.
Result<size_t> ReadFull(ByteSource& src, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ZV_ASSIGN_OR_RETURN(size_t k, src.Read(p + got, n - got));
    if (k == 0) break;
    got += k;
  }
  return got;
}

// ---- The sealed stream --------------------------------------------------------------

namespace {

Error StreamError(std::string code, std::string detail) {
  return NewCheckpointError(std::move(code), Corrupt(detail));
}

// The id is followed by the index as eight big-endian bytes and one flag byte: index 258 in a
// final frame ends in 00 00 00 00 00 00 01 02 01. The nine-byte tail has a fixed width, so ids of
// different lengths cannot produce the same bytes. Writer and reader both build it here, and a
// changed layout would make existing streams fail to open.
std::string AssociatedData(std::string_view id, uint64_t index, bool final) {
  std::string ad(id);
  for (int i = 7; i >= 0; --i) ad.push_back(static_cast<char>((index >> (8 * i)) & 0xFF));
  ad.push_back(final ? 1 : 0);
  return ad;
}

// One AES-256-GCM context keyed with the secrets subkey.
class Aead {
 public:
  Aead() = default;
  // The destructor frees ctx_, so a copy would free it a second time.
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  ~Aead() {
    if (ctx_) EVP_CIPHER_CTX_free(ctx_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }
  // Must succeed before Seal or Open is called. Only the derived subkey is kept, not the data key
  // itself.
  Error Init(const CheckpointKey& key) {
    key_ = DeriveSubkey(key, kSecretsSubkeyLabel);
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr) return Error::New("backups: secrets cipher: out of memory");
    return {};
  }
  // nonce || plaintext sealed: ciphertext then the 16-byte tag, appended to out.
  Error Seal(const unsigned char* nonce, std::string_view ad, std::string_view plain,
             std::string* out) {
    int len = 0;
    // Each call sets cipher, key and nonce afresh, so one context serves many frames. The update
    // with a null output feeds in the associated data, which is authenticated but not encrypted.
    if (EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx_, nullptr, &len, U(ad.data()), static_cast<int>(ad.size())) != 1)
      return Error::New("backups: secrets cipher: seal failed");
    size_t start = out->size();
    out->resize(start + plain.size() + 16);
    // Taken after the resize, which may move the string's storage.
    unsigned char* dst = reinterpret_cast<unsigned char*>(out->data()) + start;
    int total = 0;
    if (!plain.empty()) {
      if (EVP_EncryptUpdate(ctx_, dst, &len, U(plain.data()), static_cast<int>(plain.size())) != 1)
        return Error::New("backups: secrets cipher: seal failed");
      total = len;
    }
    // GCM adds no padding, so the ciphertext is as long as the plaintext and the tag goes directly
    // behind it. The tag can be fetched only after the final call.
    if (EVP_EncryptFinal_ex(ctx_, dst + total, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, dst + plain.size()) != 1)
      return Error::New("backups: secrets cipher: seal failed");
    return {};
  }
  // False when the body does not authenticate.
  bool Open(const unsigned char* nonce, std::string_view ad, std::string_view body,
            std::string* plain) {
    // Without this check the subtraction below would wrap around for a body shorter than its tag.
    if (body.size() < 16) return false;
    size_t n = body.size() - 16;
    plain->resize(n);
    int len = 0;
    if (EVP_DecryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx_, nullptr, &len, U(ad.data()), static_cast<int>(ad.size())) != 1)
      return false;
    unsigned char* dst = reinterpret_cast<unsigned char*>(plain->data());
    int total = 0;
    if (n > 0) {
      if (EVP_DecryptUpdate(ctx_, dst, &len, U(body.data()), static_cast<int>(n)) != 1)
        return false;
      total = len;
    }
    unsigned char tag[16];
    std::memcpy(tag, body.data() + n, 16);
    // The expected tag must be set before the final call, which is the one that compares it.
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1) return false;
    unsigned char scratch[16];
    // Once the whole plaintext is written, dst + total points past its end, so the final call gets
    // scratch as a valid output address.
    bool ok =
        EVP_DecryptFinal_ex(ctx_, total < static_cast<int>(n) ? dst + total : scratch, &len) == 1;
    if (!ok) {
      // The update has already written plaintext that did not authenticate; it is wiped so that
      // the caller cannot use it.
      OPENSSL_cleanse(plain->data(), plain->size());
      plain->clear();
    }
    return ok;
  }

 private:
  static const unsigned char* U(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
  EVP_CIPHER_CTX* ctx_ = nullptr;
  CheckpointKey key_{};
};

}  // namespace

struct SecretsWriter::Impl {
  Aead aead;
  std::string id;
  // Not owned: the sink must outlive the writer's last Write or Close.
  ByteSink* w = nullptr;
  std::string buf;
  uint64_t index = 0;
  bool closed = false;

  // A frame is a 12-byte nonce, a four-byte big-endian body length, then ciphertext and tag. A
  // full buffer of 1048576 bytes gives a body of 1048592, stored as 00 10 00 10.
  Error Seal(bool final) {
    unsigned char nonce[12];
    // Each frame draws a new nonce, because repeating one under the same GCM key breaks both
    // secrecy and authentication.
    ZV_TRY_STATUS(RandomBytes(nonce, sizeof nonce));
    std::string frame(reinterpret_cast<const char*>(nonce), sizeof nonce);
    uint32_t body = static_cast<uint32_t>(buf.size() + 16);
    for (int i = 3; i >= 0; --i) frame.push_back(static_cast<char>((body >> (8 * i)) & 0xFF));
    ZV_TRY_STATUS(aead.Seal(nonce, AssociatedData(id, index, final), buf, &frame));
    ZV_TRY_STATUS(w->Write(frame));
    OPENSSL_cleanse(buf.data(), buf.size());
    buf.clear();
    // Reached only after the sink took the frame, so a failed write leaves the index and the
    // buffered plaintext as they were.
    ++index;
    return {};
  }
};

SecretsWriter::SecretsWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Wipes what is pending but does not seal it. A stream dropped without Close has no final frame,
// and the reader reports it as truncated.
SecretsWriter::~SecretsWriter() {
  if (impl_) OPENSSL_cleanse(impl_->buf.data(), impl_->buf.size());
}

Result<std::unique_ptr<SecretsWriter>> SecretsWriter::New(const CheckpointKey& key,
                                                          std::string_view id, ByteSink* w) {
  auto impl = std::make_unique<Impl>();
  ZV_TRY_STATUS(impl->aead.Init(key));
  impl->id = std::string(id);
  impl->w = w;
  // With the full capacity reserved, appending never reallocates and so leaves no unwiped
  // plaintext in freed memory.
  impl->buf.reserve(kSecretsFrameSize);
  return std::unique_ptr<SecretsWriter>(new SecretsWriter(std::move(impl)));
}

// A frame is sealed as soon as it is full: 2.5 MiB gives two frames and leaves 0.5 MiB pending.
// Exactly 1 MiB gives one full frame, and Close then adds an empty final one.
Error SecretsWriter::Write(std::string_view data) {
  Impl& s = *impl_;
  if (s.closed) return Error::New("backups: secrets stream already closed");
  while (!data.empty()) {
    size_t take = std::min(data.size(), kSecretsFrameSize - s.buf.size());
    s.buf.append(data.data(), take);
    data.remove_prefix(take);
    if (s.buf.size() == kSecretsFrameSize) ZV_TRY_STATUS(s.Seal(false));
  }
  return {};
}

Error SecretsWriter::Close() {
  if (impl_->closed) return {};
  // Set before sealing, so a second Close cannot add another final frame.
  impl_->closed = true;
  return impl_->Seal(true);
}

struct SecretsReader::Impl {
  Aead aead;
  std::string id;
  ByteSource* r = nullptr;
  std::string plain;
  size_t pos = 0;
  uint64_t index = 0;
  bool done = false;

  Error OpenNext() {
    char header[16];
    ZV_ASSIGN_OR_RETURN(size_t got, ReadFull(*r, header, sizeof header));
    if (got != sizeof header) return StreamError("checkpoint.corrupt", "secrets blob truncated");
    uint32_t len = 0;
    // The cast to unsigned char prevents sign extension of bytes from 0x80 up.
    for (int i = 12; i < 16; ++i) len = (len << 8) | static_cast<unsigned char>(header[i]);
    // The length is not authenticated yet, so it is bounded before memory is allocated for it.
    if (len < 16 || len > kSecretsMaxBody)
      return StreamError("checkpoint.corrupt",
                         fmt::format("secrets frame size {} out of range", len));
    std::string body(len, '\0');
    ZV_ASSIGN_OR_RETURN(got, ReadFull(*r, body.data(), len));
    if (got != len) return StreamError("checkpoint.corrupt", "secrets blob truncated");
    const unsigned char* nonce = reinterpret_cast<const unsigned char*>(header);
    pos = 0;
    // The frame does not say whether it is final, so it is tried as an ordinary frame first and as
    // the final one second. A wrong key, id or position fails both.
    if (!aead.Open(nonce, AssociatedData(id, index, false), body, &plain)) {
      if (!aead.Open(nonce, AssociatedData(id, index, true), body, &plain))
        return StreamError("checkpoint.tampered", "secrets blob failed authentication");
      done = true;
      char extra;
      // The final frame must also be the end of the source, so one more byte is asked for and none
      // may come.
      ZV_ASSIGN_OR_RETURN(size_t more, r->Read(&extra, 1));
      if (more != 0)
        return StreamError("checkpoint.tampered", "data after the final secrets frame");
    }
    ++index;
    return {};
  }
};

SecretsReader::SecretsReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SecretsReader::~SecretsReader() {
  if (impl_) OPENSSL_cleanse(impl_->plain.data(), impl_->plain.size());
}

Result<std::unique_ptr<SecretsReader>> SecretsReader::New(const CheckpointKey& key,
                                                          std::string_view id, ByteSource* r) {
  auto impl = std::make_unique<Impl>();
  ZV_TRY_STATUS(impl->aead.Init(key));
  impl->id = std::string(id);
  impl->r = r;
  return std::unique_ptr<SecretsReader>(new SecretsReader(std::move(impl)));
}

Result<size_t> SecretsReader::Read(char* p, size_t n) {
  Impl& s = *impl_;
  // A loop, because an opened frame may be empty. After exactly 1 MiB the next frame is the empty
  // final one: nothing can be copied, done is set, and the second pass returns 0.
  while (s.pos >= s.plain.size()) {
    if (s.done) return size_t{0};
    ZV_TRY_STATUS(s.OpenNext());
  }
  size_t k = std::min(n, s.plain.size() - s.pos);
  std::memcpy(p, s.plain.data() + s.pos, k);
  s.pos += k;
  return k;
}

}  // namespace zv::backups
