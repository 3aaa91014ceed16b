// The zv side of bench/selfupdate.sh.
//   zv_selfupdate_bench publish DIR URL VERSION
//     signs DIR/artifacts/zv (already there) into a release of VERSION on
//     the stable channel served from URL, with a key made for this run, and
//     prints the two environment lines that trust it;
//   zv_selfupdate_bench dryrun EXECUTABLE HOME
//     runs the executable update's dry run (download into a throw-away
//     folder while hashing, verify, remove) as `zv self-update --dry-run`
//     of a release build does.
#include <sodium.h>

#include <cstdio>
#include <string>

#include "base/ctx/context.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "state/binaryupdate/apply.h"
#include "state/binaryupdate/document.h"

using namespace zv;
using namespace zv::binaryupdate;

namespace {

// Works in the order the hashes need: the artifact is read and hashed into the manifest, the
// signed manifest is written, and its hash goes into the channel pointer, written last. One key
// pair signs both documents. The secret half stays in this process's memory, so a later run cannot
// add to the release under the same key.
int Publish(const std::string& dir, const std::string& url, const std::string& version) {
  // Must come before any other libsodium call. It returns 1 when the library is already
  // initialised, so only a negative result is a failure.
  if (sodium_init() < 0) return 1;
  std::string pub(crypto_sign_PUBLICKEYBYTES, '\0'), sec(crypto_sign_SECRETKEYBYTES, '\0');
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub.data()),
                      reinterpret_cast<unsigned char*>(sec.data()));
  auto bytes = fsutil::ReadFile(dir + "/artifacts/zv");
  // The comma operator prints the message and then yields 1 as the return value.
  if (!bytes.ok()) return std::fprintf(stderr, "%s\n", bytes.error().Message().c_str()), 1;
  Manifest m;
  m.SchemaVersion = "binary-update.v1";
  m.Product = "zolvane";
  m.Version = version;
  m.Channel = "stable";
  m.SourceCommit = "dry-run";
  // The clock is read once, so the manifest expires exactly 24 hours (86400 s in nanoseconds)
  // after its creation time; the pointer copies both times.
  const long long now = TimePoint::Now().UnixNanos();
  m.CreatedAt = TimePoint::FromUnixNanos(now);
  m.ExpiresAt = TimePoint::FromUnixNanos(now + 86400LL * 1000000000LL);
  Artifact a;
  a.Kind = "cli";
  // The artifact is labelled with the platform this driver runs on.
  a.OS = PlatformOS();
  a.Arch = PlatformArch();
  a.Name = "zv";
  a.URL = url + "/artifacts/zv";
  a.SHA256 = Sha256Hex(*bytes);
  a.Size = static_cast<int64_t>(bytes->size());
  a.Format = "binary";
  m.Artifacts = {a};
  const std::string id = "bench-2027-01";
  // Kept as one string because the bytes written to disk and the bytes hashed for the pointer must
  // be the same.
  const std::string body = m.Sign(sec, id).value().Encode();
  (void)fsutil::MkdirAll(dir + "/binaries/" + version, 0755);
  (void)fsutil::MkdirAll(dir + "/channels/stable", 0755);
  if (fsutil::WriteFileAtomic(dir + "/binaries/" + version + "/binary-update.json", body, 0644))
    return 1;
  ChannelPointer p;
  p.SchemaVersion = "binary-update-channel.v1";
  p.Product = "zolvane";
  p.Channel = "stable";
  p.Version = version;
  p.ManifestURL = url + "/binaries/" + version + "/binary-update.json";
  p.ManifestSHA256 = Sha256Hex(body);
  p.CreatedAt = m.CreatedAt;
  p.ExpiresAt = m.ExpiresAt;
  if (fsutil::WriteFileAtomic(dir + "/channels/stable/binary-update.json",
                              p.Sign(sec, id).value().Encode(), 0644))
    return 1;
  // The length macro counts the terminating NUL: a 32-byte key takes 44 characters plus one, 45 in
  // all.
  std::string b64(sodium_base64_ENCODED_LEN(pub.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(pub.data()),
                    pub.size(), sodium_base64_VARIANT_ORIGINAL);
  // Drops that NUL, which would otherwise count as part of the string.
  b64.resize(b64.size() - 1);
  std::printf("ZOLVANE_BINARY_UPDATE_KEY_ID=%s\nZOLVANE_BINARY_UPDATE_PUBLIC_KEY=%s\n", id.c_str(),
              b64.c_str());
  return 0;
}

int DryRun(const std::string& exe, const std::string& home) {
  ApplyOptions o;
  o.CurrentVersion = "1.0.0";
  o.Channel = "stable";
  o.ZolvaneHome = home;
  o.ExecutablePath = exe;
  // Answers with a default InstallManager whatever executable path is asked about.
  o.ManagerDetector = [](const ctx::Context&, const std::string&) {
    return Result<InstallManager>(InstallManager{});
  };
  o.DryRun = true;
  auto r = Apply(ctx::Context::Background(), o);
  if (!r.ok()) return std::fprintf(stderr, "%s\n", r.error().Message().c_str()), 1;
  // Any other status is printed and counts as a failure, even though Apply itself returned no
  // error.
  if (r->Status != "update-available") return std::fprintf(stderr, "%s\n", r->Status.c_str()), 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "publish" && argc == 5) return Publish(argv[2], argv[3], argv[4]);
  if (mode == "dryrun" && argc == 4) return DryRun(argv[2], argv[3]);
  std::fprintf(stderr, "usage: zv_selfupdate_bench publish DIR URL VERSION | dryrun EXE HOME\n");
  return 2;
}
