// A signed kit registry for tests: an Ed25519 key made for this run, kit
// releases with real archives, and a stand-in server that resolves them and
// serves their artifacts. Knobs let a test tamper with what is served.
#pragma once

#include <sodium.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/remote_registry/manifest.h"
#include "core/remote_registry/tarcraft.h"
#include "state/backups/util.h"
#include "platform/versioncmp/versioncmp.h"
#include "support/registry_standin.h"
#include "support/scoped_env.h"

namespace zv::testing {

// The sign-in answers hand out this token and the kit routes demand it, so a session or client
// that carries it is accepted.
inline constexpr const char* kTestToken = "tok-test-1";
inline constexpr const char* kTestOTPCode = "424242";

// An Ed25519 key pair with the id that manifests refer to. The pair is random, so two objects with
// the same id still hold different keys.
struct SigningKey {
  std::string id;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];

  explicit SigningKey(std::string key_id) : id(std::move(key_id)) {
    // libsodium has to be initialised before its other functions are used. A repeated call returns
    // 1, so only a negative result is a failure and several keys can be made in one process.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  std::string PublicBase64() const {
    // The length macro counts the closing zero byte, so out can be returned as a C string. A
    // 32-byte key gives 44 characters and needs 45 bytes.
    char out[sodium_base64_ENCODED_LEN(crypto_sign_PUBLICKEYBYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(out, sizeof out, pk, sizeof pk, sodium_base64_VARIANT_ORIGINAL);
    return out;
  }
  // Sets keyId and signatureAlgorithm, then signs every other member.
  void Sign(json::Value& manifest) const {
    // Key id and algorithm are set before the bytes to sign are taken, so the signature covers
    // them too. Changing either afterwards makes the manifest fail to verify.
    manifest.as_object().Set("keyId", id);
    manifest.as_object().Set("signatureAlgorithm", "ed25519");
    manifest.as_object().Erase("signature");
    // These are the canonical bytes, with sorted members, so the order in which the manifest was
    // filled does not affect the signature.
    std::string msg = remote_registry::SigningBytes(manifest);
    unsigned char sig[crypto_sign_BYTES];
    // A detached signature has the fixed size crypto_sign_BYTES, so the length result is not
    // needed and nullptr is passed for it.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), sk);
    char b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
    manifest.as_object().Set("signature", std::string(b64));
  }
};

// The result goes into artifactSha256 unchanged, so it has to be 64 lowercase hex digits, the form
// that ValidArtifactDigest accepts.
inline std::string Sha256Hex(const std::string& data) {
  backups::Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

// A gzip tar of <kit>/ with kit.yaml and one skill file.
inline std::string KitArchive(const std::string& kit, const std::string& version) {
  namespace tc = tarcraft;
  // In tar, type '5' is a directory and '0' a regular file; each directory comes before what it
  // holds. The version is written into the skill file so that a test can tell releases apart:
  // torvik 1.0.0 has "hello from 1.0.0" in torvik/skills/hello.md.
  std::string raw =
      tc::Entry(kit + "/", '5', 0755) +
      tc::Entry(kit + "/kit.yaml", '0', 0644, "name: " + kit + "\nversion: " + version + "\n") +
      tc::Entry(kit + "/skills/", '5', 0755) +
      tc::Entry(kit + "/skills/hello.md", '0', 0644, "hello from " + version + "\n") + tc::End();
  return tc::Gzip(raw);
}

struct Release {
  std::string kit = "torvik";
  std::string runtime = "claude-code";
  std::string version = "1.0.0";
  std::string channel = "stable";
  // When empty, the manifest has no requiredCliVersion member at all, rather than an empty one.
  std::string required_cli;
  std::string archive;  // empty: KitArchive(kit, version)
};

// Building one makes its key known through the environment and starts the server; requests then
// come in through Handle. The knobs are plain members that Handle reads without a lock, so set
// them before the client call they are meant to affect.
class FakeRegistry {
 public:
  FakeRegistry() : key_("test-key-" + std::to_string(::getpid())) {
    env_.Set("ZOLVANE_REGISTRY_KEY_ID", key_.id);
    env_.Set("ZOLVANE_REGISTRY_PUBLIC_KEY", key_.PublicBase64());
    Start();
  }

  void Add(Release r) {
    // Filled in here so that the digest, the size and the download all use the same stored bytes.
    if (r.archive.empty()) r.archive = KitArchive(r.kit, r.version);
    releases_.push_back(std::move(r));
  }

  void Start() {
    // The handler keeps this pointer, so a FakeRegistry must not be moved once it is built.
    server_ = std::make_unique<RegistryStandin>(
        [this](const StandinRequest& req) { return Handle(req); });
  }
  // Stops the server but keeps the object, so url() and requests() can still be called afterwards.
  void Stop() { server_->Stop(); }
  std::string url() const { return server_->url(); }
  std::vector<StandinRequest> requests() const { return server_->requests(); }
  // Counts requests whose path begins with prefix, whatever the answer was. Failed and retried
  // downloads are included.
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& r : requests()) n += r.path.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  const SigningKey& key() const { return key_; }

  // Applied to the manifest before it is signed (a validly signed manifest
  // that says something else).
  std::function<void(json::Object&)> before_sign;
  // Applied after signing (tampering).
  std::function<void(json::Object&)> after_sign;
  // Signs with this key instead of the trusted one.
  const SigningKey* sign_with = nullptr;
  // Answers for the artifact: a status other than 200 for the first
  // artifact_failures requests (-1: every request), or a stall.
  int artifact_status = 200;
  int artifact_failures = -1;
  bool artifact_stall = false;
  std::vector<std::string> notices;

 private:
  StandinResponse Handle(const StandinRequest& req) {
    if (req.path == "/api/zolvane/auth/api-key") {
      auto body = json::Decode(req.body);
      // A body that is not JSON is treated like a wrong key. The order of the test matters, since
      // value() may be read only after ok().
      if (!body.ok() || body.value().GetString("apiKey") != "zk-good") {
        return {401, "application/json",
                R"({"error":{"code":"invalid_api_key","message":"API key not recognised"}})"};
      }
      return {
          200, "application/json",
          std::string(R"({"schemaVersion":"1","accessToken":")") + kTestToken +
              R"(","sessionId":"ses-1","user":{"email":"dev@example.com"},"authMethod":"api_key"})"};
    }
    // The e-mail sign-in: any address gets a code; kTestOTPCode verifies.
    if (req.path == "/api/zolvane/auth/otp/start") {
      auto body = json::Decode(req.body);
      if (!body.ok() || body.value().GetString("email").empty())
        return {400, "application/json", R"({"error":{"code":"invalid_email"}})"};
      return {200, "application/json", "{}"};
    }
    if (req.path == "/api/zolvane/auth/otp/verify") {
      auto body = json::Decode(req.body);
      if (!body.ok() || body.value().GetString("code") != kTestOTPCode) {
        return {401, "application/json",
                R"({"error":{"code":"invalid_code","message":"code not recognised"}})"};
      }
      return {200, "application/json",
              std::string(R"({"schemaVersion":"1","accessToken":")") + kTestToken +
                  R"(","refreshToken":"ref-test-1","sessionId":"ses-2","deviceId":"dev-2",)"
                  R"("accessTokenExpiresAt":"2031-01-01T00:00:00Z",)"
                  R"("refreshTokenExpiresAt":"2031-02-01T00:00:00Z","user":{"email":")" +
                  body.value().GetString("email") + R"("},"authMethod":"email_otp"})"};
    }
    const std::string prefix = "/api/zolvane/registry/kits/";
    if (req.path.rfind(prefix, 0) == 0) {
      // The token is checked before the kit is looked up, so a wrong token gets 401 even for a kit
      // that does not exist.
      if (req.Header("authorization") != std::string("Bearer ") + kTestToken) {
        return {401, "application/json", R"({"error":{"code":"not_authenticated"}})"};
      }
      // <kit>/runtimes/<runtime>/resolve
      std::string rest = req.path.substr(prefix.size());
      // For "torvik/runtimes/claude-code/resolve" the slashes are at 6, 15 and 27, so kit is the
      // first 6 characters and runtime the 11 that start at 16.
      size_t a = rest.find('/');
      std::string kit = rest.substr(0, a);
      size_t b = rest.find('/', a + 1);
      size_t c = rest.find('/', b + 1);
      std::string runtime = rest.substr(b + 1, c - b - 1);
      std::string channel = req.Param("channel");
      std::string version = req.Param("version");
      // Picks the highest version among the releases that match. With 1.0.0 and 2.0.0 and no
      // version asked for, 2.0.0 wins; with 1.0.0 asked for, the second test drops 2.0.0. Between
      // equal versions the one added first stays.
      const Release* best = nullptr;
      for (const Release& r : releases_) {
        if (r.kit != kit || r.runtime != runtime || r.channel != channel) continue;
        if (!version.empty() && versioncmp::Compare(r.version, version) != 0) continue;
        if (best == nullptr || versioncmp::Compare(r.version, best->version) > 0) best = &r;
      }
      if (best == nullptr) {
        return {404, "application/json",
                R"({"error":{"code":"version_not_available","message":"no such release"}})"};
      }
      json::Object m;
      m.Set("schemaVersion", "remote-registry.v1");
      m.Set("kitId", best->kit);
      m.Set("runtime", best->runtime);
      m.Set("version", best->version);
      m.Set("channel", best->channel);
      if (!best->required_cli.empty()) m.Set("requiredCliVersion", best->required_cli);
      m.Set("sourceCommit", "0123abc");
      // Taken from the bytes that will be served, so manifest and artifact agree unless
      // before_sign changes one of these members.
      m.Set("artifactSha256", Sha256Hex(best->archive));
      m.Set("artifactSize", static_cast<int64_t>(best->archive.size()));
      if (before_sign) before_sign(m);
      json::Value mv(std::move(m));
      (sign_with != nullptr ? *sign_with : key_).Sign(mv);
      // Runs on the signed manifest, so a change to a signed member leaves the old signature in
      // place and verification fails.
      if (after_sign) after_sign(mv.as_object());
      json::Object answer;
      answer.Set("schemaVersion", "remote-registry.resolve.v1");
      answer.Set("manifest", mv);
      // The address is relative, so the client has to complete it from the registry's address.
      answer.Set("artifactUrl",
                 "/artifacts/" + best->kit + "/" + best->runtime + "/" + best->version + ".tar.gz");
      json::Array ns;
      for (const std::string& n : notices) ns.push_back(json::Value(n));
      answer.Set("notices", json::Value(std::move(ns)));
      return {200, "application/json", json::Compact(json::Value(std::move(answer)))};
    }
    if (req.path.rfind("/artifacts/", 0) == 0) {
      // A client that sends its token along fails the download itself, so each test that downloads
      // an artifact checks this rule too.
      if (!req.Header("authorization").empty())
        return {400, "text/plain", "token sent to artifact"};
      for (const Release& r : releases_) {
        if (req.path != "/artifacts/" + r.kit + "/" + r.runtime + "/" + r.version + ".tar.gz")
          continue;
        // Looked at before artifact_status, so a stall wins when both are set.
        if (artifact_stall) {
          StandinResponse s{200, "application/gzip", r.archive};
          s.stall = true;
          s.stall_after = 10;
          return s;
        }
        // With status 429 and artifact_failures 2, the first two requests count it down to 1 and
        // 0, and the third gets the archive. A value of -1 is not counted down and never reaches
        // 0, so the failure lasts.
        if (artifact_status != 200 && artifact_failures != 0) {
          if (artifact_failures > 0) --artifact_failures;
          return {artifact_status, "text/plain", "busy"};
        }
        return {200, "application/gzip", r.archive};
      }
      return {404, "text/plain", "no such artifact"};
    }
    return {404, "text/plain", "not found"};
  }

  SigningKey key_;
  ScopedEnv env_;
  std::vector<Release> releases_;
  // Declared last so that it is destroyed first, while the releases and knobs that its handler
  // reads still exist.
  std::unique_ptr<RegistryStandin> server_;
};

}  // namespace zv::testing
