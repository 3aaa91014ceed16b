// Neutral kit packages built the way their publishers build them: a kit
// folder packed with GNU tar (`tar czf`) and a ".sha256" sidecar in the
// format checksum tools print.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "support/testenv.h"

namespace zv::kitpackage::testing {

inline const ctx::Context& Bg() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

inline std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xF];
  }
  return out;
}

inline std::string RegistrationsJSON(const std::string& kit, const std::string& version) {
  return R"({"schemaVersion": "zolvane.kit-registrations/v1", "kitId": ")" + kit +
         R"(", "kitVersion": ")" + version + R"(", "kitRootToken": "${ZOLVANE_KIT_ROOT}"})";
}

// A kit folder <kit>/ with the given files (kit-relative path → content);
// paths in exec get their execute bits. Without an explicit registrations
// file a matching one is added.
struct PackageSpec {
  std::string kit;
  std::string version = "1.0.0";
  std::map<std::string, std::string> files;
  std::vector<std::string> exec;
  std::map<std::string, std::string> beside;  // top-level entries next to <kit>/
  bool addRegistrations = true;
};

// Packs spec into <dir>/<name>.tar.gz with tar czf and writes the sidecar.
// Returns the archive's path.
inline std::string BuildPackage(const zv::testing::TempDir& dir, const std::string& name,
                                const PackageSpec& spec) {
  const std::string src = dir.Join("src-" + name);
  std::map<std::string, std::string> files = spec.files;
  if (spec.addRegistrations && files.count(".zolvane/registrations.json") == 0)
    files[".zolvane/registrations.json"] = RegistrationsJSON(spec.kit, spec.version);
  for (const auto& [rel, content] : files)
    zv::testing::WriteFile(src + "/" + spec.kit + "/" + rel, content);
  for (const std::string& rel : spec.exec)
    EXPECT_EQ(::chmod((src + "/" + spec.kit + "/" + rel).c_str(), 0755), 0);
  std::string entries = "'" + spec.kit + "'";
  for (const auto& [rel, content] : spec.beside) {
    zv::testing::WriteFile(src + "/" + rel, content);
    entries += " '" + rel + "'";
  }
  const std::string archive = dir.Join(name + ".tar.gz");
  const std::string cmd = "tar czf '" + archive +
                          "' --owner=0 --group=0 --mode=u+rw,go-w,go+rX -C '" + src + "' " +
                          entries;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  zv::testing::WriteFile(archive + ".sha256",
                         Sha256Hex(zv::testing::ReadFile(archive)) + "  " + name + ".tar.gz\n");
  return archive;
}

inline bool PathExists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

inline uint32_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace zv::kitpackage::testing
