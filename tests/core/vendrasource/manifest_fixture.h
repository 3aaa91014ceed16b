// A release manifest fixture shared by the manifest and verification tests.
#pragma once

#include <string>

#include "base/json/json.h"

namespace zv::vendrasource::fixture {

inline json::Value File(std::string path, std::string mode, int size, char digest = 'c') {
  return json::Object{{"mode", mode}, {"path", path}, {"sha256", std::string(64, digest)}, {"size", size}};
}

// A valid v1 manifest with two files, one of them a declared script.
inline json::Object ValidV1() {
  return json::Object{
      {"artifactDigest", "sha256:" + std::string(64, 'b')},
      {"artifactSize", 100},
      {"channel", "stable"},
      {"createdAt", "2026-03-01T12:00:00Z"},
      {"declaredScripts", json::Array{"scripts/run.sh"}},
      {"fileCount", 2},
      {"files", json::Array{File("SKILL.md", "100644", 10), File("scripts/run.sh", "100755", 5)}},
      {"identity", "@acme/tool"},
      {"keyId", "vendra-reg-0123456789abcdef"},
      {"kind", "skill"},
      {"publisher", json::Object{{"handle", "acme"}, {"verifiedBy", "github"}}},
      {"releaseDigest", "sha256:" + std::string(64, 'a')},
      {"schemaVersion", "vendra.release/v1"},
      {"signature", std::string(86, 'A') + "=="},
      {"signatureAlgorithm", "ed25519"},
      {"sourceProvenance", nullptr},
      {"treeSize", 15},
      {"version", "1.2.3"},
  };
}

}  // namespace zv::vendrasource::fixture
