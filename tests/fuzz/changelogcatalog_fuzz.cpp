// The release host's catalogs. The input is signed with a fixed key before
// it is checked, so that the checks behind the signature are reached: for
// either schema nothing crashes, and a catalog that passes has only valid
// versions, set publish times, and targets of its schema.
#include <sodium.h>

#include <string>
#include <string_view>

#include "base/json/json.h"
#include "core/remote_registry/changelog.h"
#include "fuzz_entry.h"
#include "platform/versioncmp/versioncmp.h"

namespace {

struct FixedKey {
  std::string pub, sec;
  FixedKey() {
    if (sodium_init() < 0) std::abort();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(
                                         "zv-fuzz-changelog-catalog-seed01"));
    pub.assign(reinterpret_cast<const char*>(pk), sizeof pk);
    sec.assign(reinterpret_cast<const char*>(sk), sizeof sk);
  }
};

}  // namespace

ZV_FUZZ_TARGET(changelogcatalog) {
  static const FixedKey key;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = zv::json::Decode(in);
  if (!doc.ok() || !doc->is_object()) {
    (void)zv::remote_registry::VerifyCatalog(in, zv::remote_registry::kChangelogCatalogSchema,
                                             "stable", {{"k", key.pub}}, false);
    return 0;
  }
  auto signed_doc = zv::remote_registry::SignCatalog(*doc, key.sec, "k");
  ZV_FUZZ_CHECK(signed_doc.ok());
  const std::string text = zv::json::Compact(*signed_doc);
  for (std::string_view schema : {zv::remote_registry::kChangelogCatalogSchema,
                                  zv::remote_registry::kReleaseCatalogSchema}) {
    auto got = zv::remote_registry::VerifyCatalog(text, schema, "stable", {{"k", key.pub}}, false);
    if (!got.ok()) continue;
    for (const auto& r : *got) {
      ZV_FUZZ_CHECK(zv::versioncmp::IsValid(r.Version));
      ZV_FUZZ_CHECK(r.PublishedAt.set);
      for (const auto& c : r.Components) {
        if (schema == zv::remote_registry::kReleaseCatalogSchema)
          ZV_FUZZ_CHECK(c.Target == "all");
        else
          ZV_FUZZ_CHECK(c.Target == "cli" || c.Target == "app" || c.Target == "kit-torvik" ||
                        c.Target == "kit-velcana");
      }
    }
  }
  return 0;
}
