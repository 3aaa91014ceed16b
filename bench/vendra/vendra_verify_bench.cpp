// The driver of bench/vendra-verify.sh.
//   gen DIR FILES   writes DIR/manifest.json, a canonical release manifest
//                   of FILES files signed with a fresh key, and DIR/key
//                   (the key id and its public key, unpadded URL-safe
//                   base64)
//   verify DIR      verifies DIR/manifest.json as the client does and
//                   prints its digest
//   phases DIR N    the median time of each step of a verification over N
//                   rounds, in the process (where the time goes)
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "core/vendrasource/canonical.h"
#include "core/vendrasource/manifest.h"
#include "core/vendrasource/trust.h"
#include "install/skilltree/tree.h"
#include "platform/digest/sha256.h"
#include "signed_release.h"

namespace vs = zv::vendrasource;
namespace json = zv::json;
using zv::benchvendra::Base64;
using zv::benchvendra::SignedManifest;
using zv::benchvendra::Slurp;

namespace {

// Measures the checking of a signed manifest apart from any download. Gen invents a file list,
// signs its manifest with a fresh key and stores the manifest and public key in DIR, so it has to
// run first. Verify reads both back and runs the whole check once, while Phases needs only the
// manifest and times single steps repeatedly within one process.
constexpr const char* kKeyID = "vendra-reg-00000000bench000";

int Gen(const std::string& dir, int files) {
  if (sodium_init() < 0) return 1;
  std::string pub(crypto_sign_PUBLICKEYBYTES, '\0'), sec(crypto_sign_SECRETKEYBYTES, '\0');
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub.data()), reinterpret_cast<unsigned char*>(sec.data()));
  std::vector<zv::skilltree::Entry> entries;
  json::Array list;
  int64_t total = 0;
  char path[64];
  for (int i = 0; i < files; ++i) {
    std::snprintf(path, sizeof path, "skills/m%02d/f%04d.py", i / 64, i);
    // No file contents exist here, so the path is hashed instead; differing paths give each entry
    // its own hash.
    const std::string sha = zv::digest::Sha256Hex(path);
    // Spreads the sizes over 100 to 4099 in a repeatable way: i = 0 gives 100, i = 108 gives 4096,
    // and i = 109 wraps round to 133.
    const int size = 100 + (i * 37) % 4000;
    total += size;
    entries.push_back({path, "100644", size, sha});
    list.push_back(json::Object{{"mode", "100644"}, {"path", path}, {"sha256", sha}, {"size", size}});
  }
  zv::Result<zv::skilltree::Manifest> tree = zv::skilltree::Build(entries);
  if (!tree.ok()) {
    std::cerr << tree.error().Message() << "\n";
    return 1;
  }
  // No artifact is built: its digest is one letter repeated to the length of a SHA-256 in hex, and
  // its size is set to a third of the tree's. The tree digest does come from the entries listed.
  const std::string doc = SignedManifest({kKeyID, "sha256:" + std::string(64, 'b'), total / 3, files, total, tree->Digest},
                                         std::move(list), sec);
  if (doc.empty()) return 1;
  std::ofstream(dir + "/manifest.json", std::ios::binary) << doc;
  std::ofstream(dir + "/key") << kKeyID << "\n" << Base64(pub, sodium_base64_VARIANT_URLSAFE_NO_PADDING) << "\n";
  std::cout << doc.size() << "\n";
  return 0;
}

// Decodes the stored key, makes it the trust set and checks the manifest against that. The digest
// is printed only when the check succeeds; each failure prints its message and returns 1.
int Verify(const std::string& dir) {
  std::istringstream key(Slurp(dir + "/key"));
  std::string id, b64;
  key >> id >> b64;
  zv::Result<vs::KeyMap> keys = vs::DecodeKey(id, b64);
  if (!keys.ok()) {
    std::cerr << keys.error().Message() << "\n";
    return 1;
  }
  const vs::TrustSet trust = vs::NewTrustSet(*keys, {});
  zv::Result<vs::Release> r = vs::VerifyManifest(Slurp(dir + "/manifest.json"), &trust);
  if (!r.ok()) {
    std::cerr << r.error().Message() << "\n";
    return 1;
  }
  std::cout << r->ManifestDigest << "\n";
  return 0;
}

// Runs step the given number of times and sorts the durations, so a few slow rounds do not shift
// the result as they would a mean. rounds must be at least 1, since the result is read from the
// list.
double MedianMs(int rounds, const std::function<void()>& step) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    step();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // With an even count this is the upper of the two middle values: for 4 rounds, the third
  // smallest.
  return ms[ms.size() / 2];
}

int Phases(const std::string& dir, int rounds) {
  const std::string doc = Slurp(dir + "/manifest.json");
  // Parsed once outside the timing, both to reject a bad manifest and to give the later steps
  // their input. Only the first step below works from the text; the others leave out the cost of
  // parsing.
  zv::Result<json::Object> obj = vs::ParseCanonical(doc);
  if (!obj.ok()) return 1;
  std::printf("parse    %7.2f ms\n", MedianMs(rounds, [&] { (void)vs::ParseJSON(doc); }));
  // Each round also builds a json::Value from the object, so that cost is part of this figure.
  std::printf("canonical%7.2f ms\n", MedianMs(rounds, [&] { (void)vs::CanonicalJSON(json::Value(*obj)); }));
  std::printf("members  %7.2f ms\n", MedianMs(rounds, [&] { (void)vs::DecodeManifest(*obj); }));
  std::printf("payload  %7.2f ms\n", MedianMs(rounds, [&] { (void)vs::SigningPayload(*obj); }));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "gen" && argc == 4) return Gen(argv[2], std::stoi(argv[3]));
  if (cmd == "verify" && argc == 3) return Verify(argv[2]);
  if (cmd == "phases" && argc == 4) return Phases(argv[2], std::stoi(argv[3]));
  std::cerr << "usage: zv_vendra_verify_bench gen DIR FILES | verify DIR | phases DIR ROUNDS\n";
  return 2;
}
