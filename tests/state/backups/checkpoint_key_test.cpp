/*
 * Checks the key file kept for a checkpoint and the sealed stream that the key protects. The key
 * tests create a key inside a Home fixture, then load it back or overwrite its file and compare
 * error codes and texts. The stream tests go through Seal and Open, which join SecretsWriter and
 * SecretsReader to in-memory sinks and sources, so the sealed bytes can be cut, swapped or flipped
 * between the two calls. Both helpers default to the same id and key byte, and a test changes one
 * of them to get a mismatch. The data protection hook is shared state, so the test that swaps it
 * also puts it back.
 */
#include "state/backups/checkpoint_key.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/backups_fixture.h"

namespace zv::backups {
namespace {

using namespace zv::backups::testing;

// A well-formed id. CheckpointKeyPath refuses text such as "bad", so arbitrary strings cannot
// stand in for it.
const std::string kID = "20260101T000000Z-0000000a";

// Gives "none" for an error that carries no CheckpointError, so a wrong error type shows up as a
// failed comparison and not as a null dereference.
std::string CodeOf(const Error& err) {
  const CheckpointError* ce = AsCheckpointError(err);
  return ce ? ce->Code : std::string("none");
}

TEST(CheckpointKeyFile, RoundTripIsPrivate) {
  Home home;
  auto made = NewCheckpointKey(kID);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(made->Protection, "owner-file");
  std::string path = *CheckpointKeyPath(kID);
  EXPECT_EQ(path, home.backups() + "/checkpoints/.keys/" + kID + ".key");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(home.backups() + "/checkpoints/.keys"), 0700u);
  std::string file = ReadFile(path);
  // The header is 16 bytes: 5 for "ZVCK1", 10 for "owner-file" and 1 for the line feed. The key
  // blob starts right after it.
  EXPECT_EQ(file.substr(0, 16), "ZVCK1owner-file\n");
  auto loaded = LoadCheckpointKey(kID);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(*loaded, made->Key);
  // Two keys differ.
  auto other = NewCheckpointKey("20260101T000000Z-0000000b");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->Key, made->Key);

  RemoveCheckpointKey(kID);
  auto gone = LoadCheckpointKey(kID);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(CodeOf(gone.error()), "checkpoint.key_missing");
  EXPECT_EQ(gone.error().Message(), "backups: checkpoint key missing: " + kID);
  // The code and text are checked above; this checks that the error also matches the sentinel,
  // which callers can test without comparing strings.
  EXPECT_TRUE(errors::Is(gone.error(), ErrCheckpointKeyMissing()));
  EXPECT_FALSE(CheckpointKeyPath("bad").ok());
}

TEST(CheckpointKeyFile, RefusesMalformedAndForeignKeys) {
  Home home;
  ASSERT_TRUE(NewCheckpointKey(kID).ok());
  const std::string path = *CheckpointKeyPath(kID);
  const std::string good = ReadFile(path);
  // Drops the 16-byte header, leaving the raw key bytes that the cases below combine with other
  // headers.
  const std::string blob = good.substr(16);
  struct Case {
    const char* name;
    std::string content;
    std::string message;
  };
  const std::string malformed = "backups: checkpoint key missing: malformed key file";
  const Case cases[] = {
      {"six bytes", "ZVCK1x", malformed},
      {"other digit", "ZVCK2owner-file\n" + blob, malformed},
      // A fixed blob: a random one may itself hold a line feed.
      {"no line feed", "ZVCK1owner-file" + std::string(blob.size(), 'k'), malformed},
      {"empty kind", "ZVCK1\n" + blob, malformed},
      {"too large", "ZVCK1owner-file\n" + std::string(65536, 'x'), malformed},
      {"windows kind", "ZVCK1dpapi-user\n" + blob,
       "backups: checkpoint key missing: unsupported key protection \"dpapi-user\" on linux"},
      {"machine kind", "ZVCK1dpapi-machine\n" + blob,
       "backups: checkpoint key missing: unsupported key protection \"dpapi-machine\" on linux"},
      {"empty blob", "ZVCK1owner-file\n", "backups: checkpoint key missing: empty key blob"},
      {"short blob", "ZVCK1owner-file\n" + blob.substr(1),
       "backups: checkpoint key missing: unexpected key length"},
  };
  for (const Case& c : cases) {
    // Mode 0600 keeps the permission check satisfied, so the content alone causes the refusal.
    // Each pass overwrites the file of the pass before.
    WriteMode(path, c.content, 0600);
    auto k = LoadCheckpointKey(kID);
    ASSERT_FALSE(k.ok()) << c.name;
    EXPECT_EQ(CodeOf(k.error()), "checkpoint.key_missing") << c.name;
    EXPECT_EQ(k.error().Message(), c.message) << c.name;
  }
  // A key file others may read is not this user's key any more.
  WriteMode(path, good, 0644);
  auto open = LoadCheckpointKey(kID);
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(CodeOf(open.error()), "checkpoint.key_missing");
  const CheckpointError* ce = AsCheckpointError(open.error());
  // A key file with open permissions comes with one remediation entry for the user.
  ASSERT_EQ(ce->Remediation.size(), 1u);
  // The same bytes load again once the mode is back to 0600, which shows that the mode alone
  // caused the refusal above.
  WriteMode(path, good, 0600);
  EXPECT_TRUE(LoadCheckpointKey(kID).ok());
}

TEST(CheckpointKeyFile, WindowsProtectionRules) {
  const std::string key(32, 'k');
  struct Case {
    const char* kind;
    std::string blob;
    std::string message;  // empty: the key comes back
  };
  // Replaces the system call with a fake that knows two blobs and fails on the rest. The lambda
  // holds key by reference, so it must be swapped out again before this test returns.
  auto prev = SwapDataProtectionUnprotect([&](std::string_view blob) -> Result<std::string> {
    if (blob == "sealed") return key;
    if (blob == "short") return std::string(31, 'k');
    return Error::New("The data is invalid.");
  });
  for (const Case& c :
       {Case{"dpapi-user", "sealed", ""},
        Case{"dpapi-machine", "sealed", "unsupported key protection \"dpapi-machine\" on windows"},
        Case{"owner-file", "sealed", "unsupported key protection \"owner-file\" on windows"},
        Case{"dpapi-user", "", "empty key blob"},
        Case{"dpapi-user", "other user", "The data is invalid."},
        Case{"dpapi-user", "short", "unexpected key length"}}) {
    // The system name is an argument, so the Windows rules can run on any host. There only
    // "dpapi-user" is accepted among the three kinds tried, and the unsealed key must be 32 bytes:
    // the 31 bytes from "short" are refused.
    auto k = UnprotectCheckpointKeyFor("windows", c.blob, c.kind);
    if (c.message.empty()) {
      ASSERT_TRUE(k.ok()) << c.kind;
      EXPECT_EQ(std::string(k->begin(), k->end()), key);
    } else {
      ASSERT_FALSE(k.ok()) << c.kind << " " << c.blob;
      EXPECT_EQ(k.error().Message(), c.message);
    }
  }
  // An empty function stands for a system without the API, which must give an error and not a call
  // through an empty hook.
  SwapDataProtectionUnprotect({});
  EXPECT_EQ(UnprotectCheckpointKeyFor("windows", "sealed", "dpapi-user").error().Message(),
            "the data protection API is not available on this system");
  SwapDataProtectionUnprotect(prev);
}

class StringSink : public ByteSink {
 public:
  Error Write(std::string_view d) override {
    out.append(d);
    ++writes;
    return {};
  }
  std::string out;
  int writes = 0;
};

class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  // Copies at most the bytes that are left and returns 0 once pos_ reaches the end, which is how
  // the reader learns that the input is over.
  Result<size_t> Read(char* p, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(p, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

CheckpointKey Key(unsigned char fill) {
  CheckpointKey k;
  k.fill(fill);
  return k;
}

// Uses EXPECT and not ASSERT because a fatal assertion cannot be used in a function that returns a
// value. The output is taken after Close, so the final frame is in it.
std::string Seal(const std::string& plain, const std::string& id = kID, unsigned char key = 7) {
  StringSink sink;
  auto w = SecretsWriter::New(Key(key), id, &sink);
  EXPECT_TRUE(w.ok());
  EXPECT_FALSE((*w)->Write(plain));
  EXPECT_FALSE((*w)->Close());
  return sink.out;
}

// Reads in 4096-byte pieces, far smaller than a frame, until a read gives 0. An error from New or
// from a later Read is returned in place of the plaintext gathered so far.
Result<std::string> Open(const std::string& sealed, const std::string& id = kID,
                         unsigned char key = 7) {
  StringSource src(sealed);
  ZV_ASSIGN_OR_RETURN(auto r, SecretsReader::New(Key(key), id, &src));
  std::string out;
  char buf[4096];
  for (;;) {
    ZV_ASSIGN_OR_RETURN(size_t n, r->Read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

TEST(CheckpointSecretsStream, FramesRoundTrip) {
  const size_t MiB = kSecretsFrameSize;
  struct Case {
    size_t size;
    size_t frames;
  };
  // The frame count is size / MiB + 1. A size of 5 gives 1 frame and 5 + 32 = 37 sealed bytes; MiB
  // + 3 gives 2 frames and 64 extra bytes.
  for (Case c : {Case{0, 1}, Case{5, 1}, Case{MiB, 2}, Case{MiB + 3, 2}, Case{2 * MiB, 3}}) {
    std::string plain(c.size, '\0');
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 31 + 7);
    std::string sealed = Seal(plain);
    // Every frame adds a 16-byte header and a 16-byte tag.
    EXPECT_EQ(sealed.size(), c.size + 32 * c.frames) << c.size;
    auto back = Open(sealed);
    ASSERT_TRUE(back.ok()) << c.size << ": " << back.error().Message();
    EXPECT_EQ(*back, plain) << c.size;
  }
  // Exactly one frame of plaintext gives an empty final frame (L = 16).
  std::string one = Seal(std::string(MiB, 'x'));
  // An empty frame is just its 16-byte header and 16-byte tag, so the last 32 bytes are the whole
  // final frame.
  const std::string last = one.substr(one.size() - 32);
  // Bytes 12 to 15 of a header hold the length L, high byte first. The explicit size 4 is needed
  // because the literal starts with zero bytes.
  EXPECT_EQ(last.substr(12, 4), std::string("\0\0\0\x10", 4));
  // The plaintext never shows in the sealed bytes.
  EXPECT_EQ(Seal("TOPSECRET-TOKEN").find("TOPSECRET"), std::string::npos);
}

TEST(CheckpointSecretsStream, TamperingIsDetected) {
  const size_t MiB = kSecretsFrameSize;
  const std::string sealed = Seal(std::string(MiB + 100, 's'));
  const size_t first = 16 + MiB + 16;  // the first frame's length
  const std::string frame0 = sealed.substr(0, first), frame1 = sealed.substr(first);
  // Keeps the first 12 header bytes and writes len after them, high byte first: 15 becomes 00 00
  // 00 0F. The 64 filler bytes give the reader something beyond the header.
  auto bigHeader = [&](uint32_t len) {
    std::string h = sealed.substr(0, 12);
    for (int i = 3; i >= 0; --i) h.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
    return h + std::string(64, 'x');
  };
  std::string flipped = sealed;
  // Four bytes past the second frame's 16-byte header, so the flip lands in its encrypted body and
  // leaves the length intact.
  flipped[first + 20] ^= 0x01;
  struct Case {
    const char* name;
    std::string bytes;
    std::string id;
    unsigned char key;
    std::string code;
    std::string message;
  };
  const std::string prefix = "backups: snapshot corrupt: ";
  // Missing bytes and impossible lengths give "checkpoint.corrupt"; failed authentication and
  // trailing data give "checkpoint.tampered". L includes the 16-byte tag, so 15 is one too small,
  // and 67108865 is one above 2^26.
  const Case cases[] = {
      {"flipped byte", flipped, kID, 7, "checkpoint.tampered",
       prefix + "secrets blob failed authentication"},
      {"swapped frames", frame1 + frame0, kID, 7, "checkpoint.tampered",
       prefix + "secrets blob failed authentication"},
      {"dropped final frame", frame0, kID, 7, "checkpoint.corrupt",
       prefix + "secrets blob truncated"},
      {"cut body", sealed.substr(0, sealed.size() - 1), kID, 7, "checkpoint.corrupt",
       prefix + "secrets blob truncated"},
      {"byte after final", sealed + "x", kID, 7, "checkpoint.tampered",
       prefix + "data after the final secrets frame"},
      {"other checkpoint", sealed, "20260101T000000Z-0000000b", 7, "checkpoint.tampered",
       prefix + "secrets blob failed authentication"},
      {"other key", sealed, kID, 8, "checkpoint.tampered",
       prefix + "secrets blob failed authentication"},
      {"L 15", bigHeader(15), kID, 7, "checkpoint.corrupt",
       prefix + "secrets frame size 15 out of range"},
      {"L too big", bigHeader(67108865), kID, 7, "checkpoint.corrupt",
       prefix + "secrets frame size 67108865 out of range"},
      {"empty", "", kID, 7, "checkpoint.corrupt", prefix + "secrets blob truncated"},
  };
  for (const Case& c : cases) {
    auto r = Open(c.bytes, c.id, c.key);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(CodeOf(r.error()), c.code) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
    // Both codes match the same sentinel, so a caller that tests only for a corrupt snapshot
    // catches tampering too.
    EXPECT_TRUE(errors::Is(r.error(), ErrSnapshotCorrupt())) << c.name;
  }
}

}  // namespace
}  // namespace zv::backups
