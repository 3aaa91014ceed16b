// Small manifests over one fixed tree, for the exec broker's tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/execbroker/execbroker.h"
#include "install/skilltree/tree.h"

namespace zv::execbroker::testing {

// The tree every test manifest is read against.
inline std::vector<skilltree::Entry> TreeFiles() {
  std::vector<skilltree::Entry> files;
  for (const char* p : {"main.py", "other.py", "requirements.txt", "package-lock.json", "package.json",
                        "sub/zolvane-exec.json", "zolvane-exec.json"}) {
    skilltree::Entry e;
    e.Path = p;
    files.push_back(e);
  }
  return files;
}

// The entrypoint "run" of main.py under python3, with extra members
// (each starting with a comma) appended.
inline std::string Ep(const std::string& extra = "") {
  return R"({"name":"run","path":"main.py","interpreter":{"name":"python3"})" + extra + "}";
}

inline std::string Doc(const std::vector<std::string>& entrypoints) {
  std::string out = R"({"schema":"zolvane.skill-exec/v1","entrypoints":[)";
  for (size_t i = 0; i < entrypoints.size(); ++i) out += (i ? "," : "") + entrypoints[i];
  return out + "]}";
}

inline zv::Result<Manifest> Parse(const std::string& doc,
                                  const std::optional<std::vector<std::string>>& declared = std::nullopt) {
  return ParseManifest(doc, TreeFiles(), declared);
}

// The single entrypoint of Doc({Ep(extra)}); fails the test when it does
// not parse.
inline Entrypoint EntrypointOf(const std::string& extra = "") {
  auto m = Parse(Doc({Ep(extra)}));
  if (!m.ok()) {
    ADD_FAILURE() << m.error().Message();
    return {};
  }
  return m->Entrypoints.front();
}

}  // namespace zv::execbroker::testing
