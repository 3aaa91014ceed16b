// A Node.js executable for hook registrations, or none, for the tests.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/noderunner/resolve.h"
#include "support/testenv.h"

namespace zv::claude_code::testfixture {

class FakeNode {
 public:
  // found: Resolve answers <tmp>/bin/node; otherwise it finds nothing.
  explicit FakeNode(bool found) {
    path_ = bin_.Join("node");
    zv::testing::WriteFile(path_, "#!/bin/sh\ncat >/dev/null\necho v20.0.0\n");
    ::chmod(path_.c_str(), 0755);
    noderunner::Collaborators c;
    std::string p = path_;
    c.look_path = [p, found](const std::string&) -> Result<std::string> {
      if (found) return p;
      return Error::New("not found");
    };
    c.fallbacks = [] { return std::vector<std::string>{}; };
    c.validate = [](const std::string&) { return Error(); };
    prev_ = noderunner::SetCollaborators(c);
  }
  ~FakeNode() { noderunner::SetCollaborators(prev_); }
  const std::string& path() const { return path_; }

 private:
  zv::testing::TempDir bin_;
  std::string path_;
  noderunner::Collaborators prev_;
};

}  // namespace zv::claude_code::testfixture
