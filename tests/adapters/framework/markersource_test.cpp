/*
 * Checks that a kit which already contains the generated runtime marker, or a path that collides
 * with it, is refused before use. Each test writes small kits under a temporary directory, opens
 * them as a local source and passes kit ids to Check, which calls the validator with codex as the
 * default runtime. An accepted kit gives a status that is false and has an empty message. A
 * wrapper that offers reads but no directory walk shows how much the validator can still detect
 * without listing files.
 */
#include <gtest/gtest.h>

#include "adapters/framework/marker.h"
#include "support/testenv.h"

namespace zv::framework {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// A source that only reads: no directory walks, so only the exact marker
// path can be tested.
class ReadOnlySource : public kitsource::Source {
 public:
  explicit ReadOnlySource(std::shared_ptr<const kitsource::Source> inner)
      : inner_(std::move(inner)) {}
  Result<bool> Exists(const ctx::Context& ctx, const kitsource::KitID& kit,
                      std::string_view rel) const override {
    return inner_->Exists(ctx, kit, rel);
  }
  Result<std::vector<kitsource::KitID>> List(const ctx::Context& ctx) const override {
    return inner_->List(ctx);
  }
  Result<std::string> Read(const ctx::Context& ctx, const kitsource::KitID& kit,
                           std::string_view rel) const override {
    return inner_->Read(ctx, kit, rel);
  }

 private:
  // Shared ownership keeps the wrapped source alive, since the tests pass in the temporary that
  // Walking() returns.
  std::shared_ptr<const kitsource::Source> inner_;
};

// The exact bytes a codex marker must have; one more carriage return is enough to make it invalid,
// as the "crlf" kit shows.
const std::string kCodexMarker = "{\"schemaVersion\":1,\"runtime\":\"codex\"}\n";

class MarkerSource : public ::testing::Test {
 protected:
  // Adds one file to a kit. Repeated calls with the same kit name build up its contents, as
  // "twins" does below.
  void Kit(const std::string& kit, const std::string& rel, const std::string& data) {
    WriteFile(dir_.Join("kits/" + kit + "/" + rel), data);
  }
  std::shared_ptr<const kitsource::Source> Walking() {
    auto src = kitsource::NewLocalFS(dir_.Join("kits"));
    EXPECT_TRUE(src.ok());
    return src.value();
  }
  // An empty verified string means the kit was not verified for a runtime; otherwise it names the
  // one whose marker the kit may carry.
  Status Check(const kitsource::Source& src, std::vector<kitsource::KitID> kits,
               const char* verified, const char* runtime = "codex") {
    return ValidateReservedRuntimeMarkerKits(ctx::Context::Background(), runtime, kits, verified,
                                             src);
  }
  // The sources read files below this directory, so it has to exist for as long as they are used.
  // Every test gets its own fixture and therefore its own empty directory.
  TempDir dir_;
};

TEST_F(MarkerSource, RefusesShippedMarkerAndLookAlikes) {
  Kit("plain", "hooks/run.sh", "echo\n");
  Kit("ships", "hooks/.zolvane-runtime.json", kCodexMarker);
  Kit("crlf", "hooks/.zolvane-runtime.json", "{\"schemaVersion\":1,\"runtime\":\"codex\"}\r\n");
  Kit("capitals", "hooks/.ZOLVANE-RUNTIME.JSON", kCodexMarker);
  Kit("longs", "hooks/.zolvane-runtime.j\u017fon", kCodexMarker);  // long s folds to s
  Kit("twins", "hooks/.zolvane-runtime.json", kCodexMarker);
  // Needs a file system that tells names apart by case; otherwise this write would land on the
  // file above and leave only one entry.
  Kit("twins", "hooks/.Zolvane-runtime.json", kCodexMarker);
  Kit("elsewhere", "docs/.zolvane-runtime.json", kCodexMarker);

  struct Case {
    const char* kit;
    const char* verified;
    std::string err;  // empty: accepted
  };
  // Verification excuses the marker only if the name, the runtime and the bytes all match. "ships"
  // passes for "codex" but not for "pi", "crlf" has the right name but the wrong bytes, and
  // "capitals" is refused even when verified.
  const Case cases[] = {
      {"plain", "", ""},
      {"elsewhere", "", ""},
      {"ships", "",
       "kit \"ships\" contains reserved generated path \"hooks/.zolvane-runtime.json\""},
      {"ships", "pi",
       "kit \"ships\" contains reserved generated path \"hooks/.zolvane-runtime.json\""},
      {"ships", "codex", ""},
      {"crlf", "codex",
       "kit \"crlf\" contains invalid generated marker for verified runtime \"codex\""},
      {"capitals", "",
       "kit \"capitals\" contains path \"hooks/.ZOLVANE-RUNTIME.JSON\" colliding with reserved "
       "generated path \"hooks/.zolvane-runtime.json\""},
      {"capitals", "codex",
       "kit \"capitals\" contains path \"hooks/.ZOLVANE-RUNTIME.JSON\" colliding with reserved "
       "generated path \"hooks/.zolvane-runtime.json\""},
      {"longs", "",
       "kit \"longs\" contains path \"hooks/.zolvane-runtime.j\u017fon\" colliding with reserved "
       "generated path \"hooks/.zolvane-runtime.json\""},
      // The exact marker of a verified package passes; its case twin does not.
      {"twins", "codex",
       "kit \"twins\" contains path \"hooks/.Zolvane-runtime.json\" colliding with reserved "
       "generated path \"hooks/.zolvane-runtime.json\""},
  };
  auto walking = Walking();
  for (const Case& c : cases) {
    Status err = Check(*walking, {c.kit}, c.verified);
    EXPECT_EQ(err.Message(), c.err) << c.kit << " verified=" << c.verified;
  }
}

TEST_F(MarkerSource, ExtendedKitIsCheckedToo) {
  Kit("child", "hooks/run.sh", "echo\n");
  Kit("parent", "hooks/.zolvane-runtime.json", kCodexMarker);
  // All listed kits are checked, and the error names the one at fault, here the second.
  Status err = Check(*Walking(), {"child", "parent"}, "");
  EXPECT_EQ(err.Message(),
            "kit \"parent\" contains reserved generated path \"hooks/.zolvane-runtime.json\"");
  // The child passes alone, so the refusal above comes from the parent's file.
  EXPECT_FALSE(Check(*Walking(), {"child"}, ""));
}

TEST_F(MarkerSource, WithoutWalksOnlyTheExactPathIsTested) {
  Kit("capitals", "hooks/.ZOLVANE-RUNTIME.JSON", kCodexMarker);
  Kit("ships", "hooks/.zolvane-runtime.json", kCodexMarker);
  ReadOnlySource src(Walking());
  // Accepted only because this source can't list its files: the differently spelled name is never
  // seen, and the exact path is not there. The same kit is refused through a walking source.
  EXPECT_FALSE(Check(src, {"capitals"}, ""));
  EXPECT_EQ(Check(src, {"ships"}, "").Message(),
            "kit \"ships\" contains reserved generated path \"hooks/.zolvane-runtime.json\"");
}

TEST_F(MarkerSource, SourceFailuresAndUnsupportedRuntimes) {
  Kit("plain", "hooks/run.sh", "echo\n");
  // The runtime is rejected although the kit itself has no marker.
  EXPECT_EQ(Check(*Walking(), {"plain"}, "", "grok").Message(),
            "unsupported hook runtime \"grok\"");
  Status bad = Check(*Walking(), {"Bad_Kit"}, "");
  // rfind with position 0 tests for a prefix, which leaves the source's own wording after the
  // colon open.
  EXPECT_EQ(bad.Message().rfind("check reserved runtime marker in kit \"Bad_Kit\": ", 0), 0u)
      << bad.Message();
  // The added prefix must not hide the cause, so callers can still recognise an invalid kit id by
  // its error value.
  EXPECT_TRUE(errors::Is(bad, kitsource::ErrInvalidKitID()));
}

}  // namespace
}  // namespace zv::framework
