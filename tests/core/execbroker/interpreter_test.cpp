/*
 * Pins how an interpreter name becomes a binding, how a granted binding is checked again before
 * use, and what a sandbox is told about it. Each look-up is handed in as a callback, so the PATH
 * of the test machine plays no part. ResolveInterpreter follows the look-up to a file and hashes
 * it, VerifyInterpreter compares a later look-up with the granted binding, and ValidateBinding
 * judges form alone. A Status converts to true when it holds an error, so EXPECT_FALSE on one
 * means success.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/execbroker/execbroker.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/resolve.h"
#include "support/testenv.h"

namespace zv::execbroker {
namespace {

// 64 lowercase hex digits, the length of a SHA-256. It meets the form rule without any file having
// that hash.
const std::string kHex(64, 'a');
const std::string kImage = "ghcr.io/acme/py@sha256:" + std::string(64, 'b');

// A look-up that answers every name with path.
LookupFn At(const std::string& path) {
  // Captures path by value, because callers pass temporaries that are gone before the look-up
  // runs.
  return [path](const std::string&) -> zv::Result<std::string> { return path; };
}

// The temporary directory may itself lie behind a link, so expected paths are resolved too. p must
// exist, since the result is dereferenced unchecked.
std::string Real(const std::string& p) { return *fsutil::Realpath(p); }

TEST(ResolveInterpreterTest, RefusesNamesOffTheAllowlist) {
  // The look-up would answer each of these names, so the refusal comes from the name alone. The
  // match is exact: "Python3" fails by case only.
  for (const char* name : {"python", "bash", "Python3", ""}) {
    auto b = ResolveInterpreter(name, At("/bin/sh"));
    ASSERT_FALSE(b.ok()) << name;
    EXPECT_EQ(b.error().Message(),
              fmt::format("exec.interpreter_unavailable: interpreter \"{}\" is not allowlisted", name));
  }
}

TEST(ResolveInterpreterTest, BindsTheFinalTargetOfALink) {
  zv::testing::TempDir dir;
  zv::testing::WriteFile(dir.Join("python3.12"), "#!fake interpreter\n");
  // The link text is relative, so it resolves within the directory that holds the link.
  ASSERT_EQ(::symlink("python3.12", dir.Join("python3").c_str()), 0);
  auto b = ResolveInterpreter("python3", At(dir.Join("python3")));
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->Kind, "native");
  // The binding records the target, not the link, so pointing python3 at another file later shows
  // up as a move.
  EXPECT_EQ(b->Path, Real(dir.Join("python3.12")));
  EXPECT_EQ(b->SHA256, digest::Sha256Hex("#!fake interpreter\n"));
  EXPECT_TRUE(b->Image.empty());
  EXPECT_FALSE(ValidateBinding(*b));
}

TEST(ResolveInterpreterTest, LookupAndResolutionFailuresCarryTheirCause) {
  // The three cases fail one stage further on each time: the look-up, the resolution of its path,
  // then the check of the file found.
  auto missing = ResolveInterpreter("node", [](const std::string&) -> zv::Result<std::string> {
    return zv::Error::New("not found");
  });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), R"(exec.interpreter_unavailable: interpreter "node" is not on PATH)");
  // The message leaves out the look-up's own "not found"; it survives only as a cause.
  ASSERT_EQ(missing.error().Causes().size(), 1u);
  zv::testing::TempDir dir;
  auto dangling = ResolveInterpreter("node", At(dir.Join("gone")));
  EXPECT_EQ(dangling.error().Message(), R"(exec.interpreter_unavailable: interpreter "node" cannot be resolved)");
  // A directory resolves without trouble, so only the regular-file check can refuse it.
  auto notFile = ResolveInterpreter("node", At(dir.path()));
  EXPECT_EQ(notFile.error().Message(), "exec.interpreter_unavailable: interpreter \"node\" at " + Real(dir.path()) +
                                           " is not a readable regular file");
}

TEST(VerifyInterpreterTest, RefusesAChangedOrMovedInterpreter) {
  zv::testing::TempDir dir;
  zv::testing::WriteFile(dir.Join("a"), "one");
  // Both files hold the same bytes, so a hash comparison alone could not tell b from a.
  zv::testing::WriteFile(dir.Join("b"), "one");
  auto granted = ResolveInterpreter("sh", At(dir.Join("a")));
  ASSERT_TRUE(granted.ok());
  EXPECT_FALSE(VerifyInterpreter(At(dir.Join("a")), *granted));
  // Same content elsewhere is still another executable.
  Status moved = VerifyInterpreter(At(dir.Join("b")), *granted);
  EXPECT_EQ(CodeOf(moved), "exec.not_granted");
  EXPECT_EQ(ErrorOf(moved)->Detail,
            "interpreter \"sh\" now resolves to " + Real(dir.Join("b")) + ", not the granted " + granted->Path);
  // The path matches the grant again here, which leaves the hash as the only difference.
  zv::testing::WriteFile(dir.Join("a"), "two");
  Status changed = VerifyInterpreter(At(dir.Join("a")), *granted);
  EXPECT_EQ(CodeOf(changed), "exec.not_granted");
  EXPECT_EQ(ErrorOf(changed)->Detail, "interpreter \"sh\" at " + granted->Path + " changed since it was granted");
}

TEST(VerifyInterpreterTest, ContainerAndUnknownKinds) {
  InterpreterBinding c{"python3", "container", "/usr/bin/python3", "", kImage};
  // A container binding passes with a null look-up: it is checked by form, without consulting the
  // host.
  EXPECT_FALSE(VerifyInterpreter(nullptr, c));
  c.Path = "/";
  Status bad = VerifyInterpreter(nullptr, c);
  EXPECT_EQ(bad.Message(), "exec.not_granted: the granted container interpreter binding is malformed");
  // An unknown kind gets a code of its own rather than being treated as native or container.
  Status other = VerifyInterpreter(nullptr, InterpreterBinding{"sh", "wasm", "/x", "", ""});
  EXPECT_EQ(CodeOf(other), "exec.sandbox_unsupported");
  EXPECT_EQ(ErrorOf(other)->Detail, R"(interpreter binding kind "wasm" has no implemented backend)");
}

TEST(ValidateBindingTest, FormRules) {
  const std::string native = "a native interpreter binding needs an absolute host path and a sha256, and no image";
  const std::string container =
      "a container interpreter binding needs an image pinned by digest and an absolute clean path below / inside it, "
      "and no sha256";
  struct Case {
    std::string name;
    InterpreterBinding b;
    std::string want;  // "" passes
  };
  const std::vector<Case> cases = {
      {"native", {"python3", "native", "/usr/bin/python3", kHex, ""}, ""},
      {"native upper hex", {"python3", "native", "/usr/bin/python3", std::string(64, 'A'), ""}, native},
      {"native prefixed", {"python3", "native", "/usr/bin/python3", "sha256:" + kHex, ""}, native},
      {"native relative", {"python3", "native", "bin/python3", kHex, ""}, native},
      {"native with image", {"python3", "native", "/usr/bin/python3", kHex, kImage}, native},
      {"container", {"node", "container", "/usr/local/bin/node", "", kImage}, ""},
      {"container tag only", {"node", "container", "/usr/bin/node", "", "node:20"}, container},
      {"container short digest", {"node", "container", "/usr/bin/node", "", "node@sha256:abc"}, container},
      {"container root", {"node", "container", "/", "", kImage}, container},
      {"container trailing slash", {"node", "container", "/usr/bin/", "", kImage}, container},
      {"container dotdot", {"node", "container", "/usr/../bin/node", "", kImage}, container},
      {"container comma", {"node", "container", "/usr/bin/no,de", "", kImage}, container},
      {"container with sha", {"node", "container", "/usr/bin/node", kHex, kImage}, container},
      {"name", {"bash", "native", "/bin/bash", kHex, ""}, R"(interpreter "bash" is not allowlisted)"},
      {"kind", {"sh", "wasm", "/bin/sh", "", ""}, R"(interpreter binding kind "wasm" is not native or container)"},
  };
  // A passing Status has an empty message, so one comparison serves accepted and refused rows
  // alike.
  for (const Case& c : cases) EXPECT_EQ(ValidateBinding(c.b).Message(), c.want) << c.name;
}

TEST(SandboxRefTest, FormsPerKind) {
  // Backslashes turn into forward slashes. A native reference carries the hash and no image, a
  // container one the reverse.
  auto n = SandboxRef(InterpreterBinding{"python3", "native", R"(C:\Python\python3.exe)", kHex, ""});
  EXPECT_EQ(n.Path, "C:/Python/python3.exe");
  EXPECT_EQ(n.SHA256, kHex);
  EXPECT_TRUE(n.Image.empty());
  auto c = SandboxRef(InterpreterBinding{"node", "container", "/usr/bin/node", "", kImage});
  EXPECT_EQ(c.Path, "/usr/bin/node");
  EXPECT_TRUE(c.SHA256.empty());
  EXPECT_EQ(c.Image, kImage);
}

}  // namespace
}  // namespace zv::execbroker
