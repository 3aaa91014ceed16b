// A release host stand-in for the executable update tests: a per-run
// Ed25519 key trusted through ZOLVANE_BINARY_UPDATE_KEY_ID/_PUBLIC_KEY, a
// loopback server (RegistryStandin) that serves whatever documents and
// artifacts the test publishes, and small tar.gz and zip writers for
// artifacts. Header-only: it signs with the release document code, which
// only the areas at or above state link.
#pragma once

#include <sodium.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "state/binaryupdate/client.h"
#include "state/binaryupdate/document.h"
#include "state/binaryupdate/target.h"
#include "support/registry_standin.h"
#include "support/scoped_env.h"

namespace zv::testing {

inline std::string Gzip(const std::string& raw) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

struct TarEntry {
  std::string path;
  std::string data;
  char type = '0';  // '0' file, '2' symlink, '5' directory
  unsigned mode = 0755;
  std::string link;
};

inline std::string TarGz(const std::vector<TarEntry>& entries) {
  std::string tar;
  for (const TarEntry& e : entries) {
    std::string h(512, '\0');
    std::memcpy(h.data(), e.path.data(), std::min<size_t>(e.path.size(), 100));
    std::snprintf(h.data() + 100, 8, "%07o", e.mode);
    std::snprintf(h.data() + 108, 8, "%07o", 0);
    std::snprintf(h.data() + 116, 8, "%07o", 0);
    std::snprintf(h.data() + 124, 12, "%011lo", static_cast<unsigned long>(e.data.size()));
    std::snprintf(h.data() + 136, 12, "%011o", 0);
    h[156] = e.type;
    std::memcpy(h.data() + 157, e.link.data(), std::min<size_t>(e.link.size(), 100));
    std::memcpy(h.data() + 257, "ustar\00000", 8);
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    tar += h;
    tar += e.data;
    tar.append((512 - e.data.size() % 512) % 512, '\0');
  }
  tar.append(1024, '\0');
  return Gzip(tar);
}

struct ZipEntry {
  std::string path;
  std::string data;
  unsigned mode = 0100755;  // st_mode, kept in the Unix attributes
};

inline std::string Zip(const std::vector<ZipEntry>& entries) {
  auto le16 = [](std::string& s, unsigned v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto le32 = [&](std::string& s, unsigned long v) {
    le16(s, v & 0xffff);
    le16(s, (v >> 16) & 0xffff);
  };
  std::string out, cd;
  for (const ZipEntry& e : entries) {
    const unsigned long crc =
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
    const unsigned long offset = out.size();
    le32(out, 0x04034b50);
    le16(out, 20);
    le16(out, 0);
    le16(out, 0);  // stored
    le16(out, 0);
    le16(out, 0);
    le32(out, crc);
    le32(out, e.data.size());
    le32(out, e.data.size());
    le16(out, e.path.size());
    le16(out, 0);
    out += e.path;
    out += e.data;
    le32(cd, 0x02014b50);
    le16(cd, (3 << 8) | 20);  // made on Unix
    le16(cd, 20);
    le16(cd, 0);
    le16(cd, 0);
    le16(cd, 0);
    le16(cd, 0);
    le32(cd, crc);
    le32(cd, e.data.size());
    le32(cd, e.data.size());
    le16(cd, e.path.size());
    le16(cd, 0);
    le16(cd, 0);
    le16(cd, 0);
    le16(cd, 0);
    le32(cd, static_cast<unsigned long>(e.mode) << 16);
    le32(cd, offset);
    cd += e.path;
  }
  const unsigned long cd_off = out.size();
  out += cd;
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, entries.size());
  le16(out, entries.size());
  le32(out, cd.size());
  le32(out, cd_off);
  le16(out, 0);
  return out;
}

// A signing key made for this run.
struct ReleaseKey {
  std::string id = "test-2027-01";
  std::string pub, sec;
  ReleaseKey() {
    if (sodium_init() < 0) std::abort();
    pub.resize(crypto_sign_PUBLICKEYBYTES);
    sec.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub.data()),
                        reinterpret_cast<unsigned char*>(sec.data()));
  }
  std::string PublicBase64() const {
    std::string out(sodium_base64_ENCODED_LEN(pub.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(pub.data()),
                      pub.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
  }
  binaryupdate::PublicKeys Keys() const { return {{id, pub}}; }
};

// An unsigned manifest valid for a day, with one artifact per entry.
inline binaryupdate::Manifest TestManifest(const std::string& version, const std::string& channel,
                                           std::vector<binaryupdate::Artifact> artifacts) {
  binaryupdate::Manifest m;
  m.SchemaVersion = "binary-update.v1";
  m.Product = "zolvane";
  m.Version = version;
  m.Channel = channel;
  m.SourceCommit = "0123456789abcdef";
  const long long now = binaryupdate::TimePoint::Now().UnixNanos();
  m.CreatedAt = binaryupdate::TimePoint::FromUnixNanos(now - 3600LL * 1000000000LL);
  m.ExpiresAt = binaryupdate::TimePoint::FromUnixNanos(now + 86400LL * 1000000000LL);
  m.Artifacts = std::move(artifacts);
  m.Signature.KeyID = "test-2027-01";
  return m;
}

inline binaryupdate::Artifact TestArtifact(const std::string& url, const std::string& bytes,
                                           const std::string& format, const std::string& name) {
  binaryupdate::Artifact a;
  a.Kind = "cli";
  a.OS = binaryupdate::PlatformOS();
  a.Arch = binaryupdate::PlatformArch();
  a.Name = name;
  a.URL = url;
  a.SHA256 = binaryupdate::Sha256Hex(bytes);
  a.Size = static_cast<int64_t>(bytes.size());
  a.Format = format;
  return a;
}

// The stand-in itself: files by path, served as published.
class ReleaseStandin {
 public:
  ReleaseStandin()
      : server_([this](const StandinRequest& r) { return Serve(r); }, 400) {
    env_.Set("ZOLVANE_BINARY_UPDATE_KEY_ID", key_.id);
    env_.Set("ZOLVANE_BINARY_UPDATE_PUBLIC_KEY", key_.PublicBase64());
    env_.Set("ZOLVANE_BINARY_UPDATE_URL", server_.url());
    // The trust warnings go nowhere during tests.
    old_ = binaryupdate::SetKeyWarningWriter(nullptr);
  }
  ~ReleaseStandin() { binaryupdate::SetKeyWarningWriter(old_); }

  const ReleaseKey& key() const { return key_; }
  std::string url() const { return server_.url(); }

  void Put(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[path] = std::move(body);
  }
  std::string Get(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return files_[path];
  }
  size_t RequestCount() const { return server_.requests().size(); }

  // Publishes a release of the zv executable: the artifact, the signed
  // manifest and the channel pointer. Returns the signed manifest.
  binaryupdate::Manifest Publish(const std::string& version, const std::string& channel,
                                 const std::string& artifact_bytes,
                                 const std::string& format = "binary",
                                 const std::string& name = "zv") {
    const std::string art_path = "/artifacts/" + version + "/" + name;
    Put(art_path, artifact_bytes);
    auto m = TestManifest(version, channel,
                          {TestArtifact(url() + art_path, artifact_bytes, format, name)});
    return PublishManifest(m, channel);
  }

  binaryupdate::Manifest PublishManifest(const binaryupdate::Manifest& unsigned_m,
                                         const std::string& channel) {
    binaryupdate::Manifest m = unsigned_m.Sign(key_.sec, key_.id).value();
    const std::string body = m.Encode();
    const std::string mpath = "/binaries/" + m.Version + "/binary-update.json";
    Put(mpath, body);
    binaryupdate::ChannelPointer p;
    p.SchemaVersion = "binary-update-channel.v1";
    p.Product = "zolvane";
    p.Channel = channel;
    p.Version = m.Version;
    p.ManifestURL = url() + mpath;
    p.ManifestSHA256 = binaryupdate::Sha256Hex(body);
    p.CreatedAt = m.CreatedAt;
    p.ExpiresAt = m.ExpiresAt;
    Put("/channels/" + channel + "/binary-update.json", p.Sign(key_.sec, key_.id).value().Encode());
    return m;
  }

 private:
  StandinResponse Serve(const StandinRequest& r) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(r.path);
    if (it == files_.end()) return StandinResponse{404, "text/plain", "not found"};
    StandinResponse resp;
    resp.content_type = "application/octet-stream";
    resp.body = it->second;
    return resp;
  }

  ReleaseKey key_;
  ScopedEnv env_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  RegistryStandin server_;
  io::Writer* old_ = nullptr;
};

}  // namespace zv::testing
