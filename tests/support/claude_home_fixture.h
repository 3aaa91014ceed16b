// A Claude home, a product home and a kit request in a temporary folder.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "adapters/claude_code/policy.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/nativeownership.h"
#include "core/kitloader/kitloader.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::claude_code::testfixture {

class PolicyHome {
 public:
  PolicyHome() {
    env_.Set("ZOLVANE_CLAUDE_HOME", home_.home() + "/.claude");
    env_.Set("CLAUDE_CONFIG_DIR", home_.home() + "/.claude");
    env_.Unset("ZOLVANE_PLUGIN_DIR");
    runtime = home_.home() + "/.claude";
    lifecycle = home_.zolvane_home() + "/adapters/claude-code/demo";
    ::mkdir(runtime.c_str(), 0750);
    auto kit = std::make_shared<kitloader::Kit>();
    kit->Name = "demo";
    kit_ = kit;
    req.Kit = kit_;
    req.Global = true;
    req.Destination = runtimeinfo::Destination::kNativeGlobal;
  }

  // Replaces the kit's exports.
  void SetExports(kitloader::ExportMap exports) {
    auto kit = std::make_shared<kitloader::Kit>(*kit_);
    kit->Exports = std::move(exports);
    kit_ = kit;
    req.Kit = kit_;
  }

  std::string R(const std::string& rel) const { return runtime + "/" + rel; }
  const std::string& home() const { return home_.home(); }
  std::string product() const { return home_.zolvane_home(); }

  // Records path as this kit's with the hash of content.
  void Own(const std::string& path, const std::string& content) {
    ASSERT_FALSE(framework::WriteNativePathIndex(lifecycle, {path}, true,
                                                 {{path, framework::HashBytes(content)}}));
  }

  std::unique_ptr<NativeWritePolicy> Policy(bool native = true) {
    auto p = NativeWritePolicy::New(native, runtime, lifecycle, req);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Message());
    return p.ok() ? std::move(p).value() : nullptr;
  }

  framework::EmitRequest req;
  std::string runtime;
  std::string lifecycle;

 private:
  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  std::shared_ptr<const kitloader::Kit> kit_;
};

}  // namespace zv::claude_code::testfixture
