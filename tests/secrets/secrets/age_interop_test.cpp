// The age format as Debian's age program reads and writes it: files zv
// seals open with `age -d`, and files `age` seals open in zv, binary and
// armoured, across the 64 KiB chunk boundary. Skips without the program
// (scripts/setup-deps.sh installs it).
#include <gtest/gtest.h>

#include <string>

#include "base/ctx/context.h"
#include "platform/procx/procx.h"
#include "secrets/secrets/age/age.h"
#include "support/testenv.h"

namespace zv::age {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Turns a failed lookup into an empty string, which the tests take as the signal to skip.
std::string AgeProgram() {
  auto found = procx::LookPath("age");
  return found.ok() ? *found : std::string();
}

// Runs a program to its end and returns its output. Only a failure of procx::Run itself fails the
// test here; a program that ran and refused comes back with ok() false for the caller to judge.
// After a failed Run the caller gets an empty RunOutput, and the test goes on.
procx::RunOutput RunAge(const std::string& program, std::vector<std::string> args, const std::string& input = "") {
  procx::RunSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.stdin_data = input;
  // Decrypted and sealed data go to files through -o, so this cap has to hold only messages.
  spec.output_cap = 1 << 20;
  spec.timeout = std::chrono::seconds(60);
  auto r = procx::Run(ctx::Context::Background(), spec);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : procx::RunOutput{};
}

// Binary content a little over one 64 KiB chunk, with every byte value.
std::string Payload() {
  // The size is 66,536 bytes, one full chunk and a second of 1,000. As 7 is odd, i * 7 + 3 takes
  // all 256 values in each run of 256 bytes: 3, 10, 17 and so on.
  std::string s;
  for (int i = 0; i < 65536 + 1000; ++i) s.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
  return s;
}

TEST(AgeInterop, BothDirectionsBinaryAndArmoured) {
  const std::string age = AgeProgram();
  if (age.empty()) GTEST_SKIP() << "age is not installed (scripts/setup-deps.sh)";
  TempDir dir;
  auto id = X25519Identity::Generate();
  ASSERT_TRUE(id.ok()) << id.error().Message();
  const std::string id_file = dir.Join("key.txt");
  // The secret key's text form on a line of its own is what age takes as an identity file for -i.
  WriteFile(id_file, id->String() + "\n");
  const std::string plain = Payload();

  // zv seals, age opens: binary, then armoured.
  auto sealed = Encrypt({Recipient::X25519(id->PublicKey())}, plain);
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
  WriteFile(dir.Join("zv.age"), *sealed);
  procx::RunOutput out = RunAge(age, {"-d", "-i", id_file, "-o", dir.Join("zv.out"), dir.Join("zv.age")});
  ASSERT_TRUE(out.ok()) << out.err;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing 66 KB of binary, which EXPECT_EQ
  // would do.
  EXPECT_TRUE(ReadFile(dir.Join("zv.out")) == plain);
  // The same sealed bytes are wrapped, so a failure here but not above points at Armor. age tells
  // the two forms apart by itself; the arguments do not change.
  WriteFile(dir.Join("zv.asc"), Armor(*sealed));
  out = RunAge(age, {"-d", "-i", id_file, "-o", dir.Join("zv-asc.out"), dir.Join("zv.asc")});
  ASSERT_TRUE(out.ok()) << out.err;
  EXPECT_TRUE(ReadFile(dir.Join("zv-asc.out")) == plain);

  // age seals to the identity's recipient text, zv opens.
  WriteFile(dir.Join("plain.bin"), plain);
  out = RunAge(age, {"-r", id->Recipient(), "-o", dir.Join("age.age"), dir.Join("plain.bin")});
  ASSERT_TRUE(out.ok()) << out.err;
  auto opened = Decrypt({Identity::X25519(*id)}, ReadFile(dir.Join("age.age")));
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_TRUE(opened->View() == plain);
  // The -a flag makes age write armour. Dearmor takes it off first, and Decrypt gets the binary
  // form as before.
  out = RunAge(age, {"-a", "-r", id->Recipient(), "-o", dir.Join("age.asc"), dir.Join("plain.bin")});
  ASSERT_TRUE(out.ok()) << out.err;
  auto binary = Dearmor(ReadFile(dir.Join("age.asc")));
  ASSERT_TRUE(binary.ok()) << binary.error().Message();
  auto opened_asc = Decrypt({Identity::X25519(*id)}, *binary);
  ASSERT_TRUE(opened_asc.ok()) << opened_asc.error().Message();
  EXPECT_TRUE(opened_asc->View() == plain);

  // A file sealed to someone else is refused by both.
  auto other = X25519Identity::Generate();
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(Decrypt({Identity::X25519(*other)}, ReadFile(dir.Join("age.age"))).ok());
  WriteFile(dir.Join("other.txt"), other->String() + "\n");
  // RunAge itself expects the program to have run, so a false ok() here is age's own refusal and
  // not a failed start.
  EXPECT_FALSE(RunAge(age, {"-d", "-i", dir.Join("other.txt"), "-o", dir.Join("x.out"), dir.Join("zv.age")}).ok());
}

// The file is opened with the second recipient's key alone, so age has to get past the first
// recipient's stanza. The empty payload checks that both sides agree on how a file without content
// is sealed.
TEST(AgeInterop, AnEmptyPayloadAndSeveralRecipients) {
  const std::string age = AgeProgram();
  if (age.empty()) GTEST_SKIP() << "age is not installed (scripts/setup-deps.sh)";
  TempDir dir;
  auto a = X25519Identity::Generate();
  auto b = X25519Identity::Generate();
  ASSERT_TRUE(a.ok() && b.ok());
  auto sealed = Encrypt({Recipient::X25519(a->PublicKey()), Recipient::X25519(b->PublicKey())}, "");
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
  WriteFile(dir.Join("e.age"), *sealed);
  WriteFile(dir.Join("b.txt"), b->String() + "\n");
  procx::RunOutput out = RunAge(age, {"-d", "-i", dir.Join("b.txt"), "-o", dir.Join("e.out"), dir.Join("e.age")});
  ASSERT_TRUE(out.ok()) << out.err;
  EXPECT_EQ(ReadFile(dir.Join("e.out")), "");
}

// age asks a passphrase on the terminal only: script(1) gives it one and
// feeds it the piped answer.
TEST(AgeInterop, ScryptPassphrasesThroughATerminal) {
  const std::string age = AgeProgram();
  auto script = procx::LookPath("script");
  // Both programs are needed, so the test skips when either is absent.
  if (age.empty() || !script.ok()) GTEST_SKIP() << "age or script is not installed (scripts/setup-deps.sh)";
  TempDir dir;
  const std::string plain = Payload();
  // The work factor is the base-two logarithm of scrypt's N: 14 means 16,384.
  auto sealed = Encrypt({Recipient::Scrypt("correct horse", 14)}, plain);
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
  WriteFile(dir.Join("zv.age"), *sealed);
  // With -e, script returns the exit status of the command, without which ok() would not tell
  // whether age succeeded. -q drops its own messages, -c names the command, and /dev/null takes
  // the session record. A shell reads the command, hence the quotes around the paths.
  procx::RunOutput out = RunAge(*script, {"-qec", age + " -d -o '" + dir.Join("zv.out") + "' '" + dir.Join("zv.age") + "'", "/dev/null"},
                                "correct horse\n");
  ASSERT_TRUE(out.ok()) << out.out << out.err;
  EXPECT_TRUE(ReadFile(dir.Join("zv.out")) == plain);

  WriteFile(dir.Join("plain.bin"), plain);
  // With -p age asks for the passphrase and then for its confirmation, so the input holds the same
  // line twice.
  out = RunAge(*script, {"-qec", age + " -p -o '" + dir.Join("age.age") + "' '" + dir.Join("plain.bin") + "'", "/dev/null"},
               "battery staple\nbattery staple\n");
  ASSERT_TRUE(out.ok()) << out.out << out.err;
  // Here 22 is the highest work factor the identity accepts, not the one in use: age chooses its
  // own when sealing, and the limit has to be at least that.
  auto opened = Decrypt({Identity::Scrypt("battery staple", 22)}, ReadFile(dir.Join("age.age")));
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_TRUE(opened->View() == plain);
  EXPECT_FALSE(Decrypt({Identity::Scrypt("wrong", 22)}, ReadFile(dir.Join("age.age"))).ok());
}

}  // namespace
}  // namespace zv::age
