/*
 * Exercises the egress proxy through its free functions: finding a usable base folder, starting
 * the proxy on a Unix socket, stopping it, sweeping old socket directories, and checking that a
 * run's spec matches its allowlist. Base folders come from temporary directories, so a refused
 * start can be checked by looking for leftovers. The serving test follows a whole life: start,
 * connect, one refused request, stop, then the log.
 */
#include "core/execbroker/runegress.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "core/execbroker/execbroker.h"
#include "support/dirlist.h"
#include "support/testenv.h"

namespace zv::execbroker {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

// Uses lutimes so that a symbolic link gets the time itself instead of its target. Access and
// modification time are both set, in whole seconds.
void SetMtime(const std::string& path, system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
  struct timeval tv[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), tv), 0) << path;
}

TEST(RunEgressTest, SweepRemovesOnlyThisUsersOldSocketDirectories) {
  zv::testing::TempDir base;
  // A fixed clock is passed to the sweep, so the ages below are exact to the second.
  const auto now = system_clock::from_time_t(2000000000);
  struct Case {
    std::string name;
    enum { Dir, Link, Foreign } kind;
    seconds age;
    bool removed;
  };
  // The age limit is inclusive: 2100 seconds is removed and 2099 is kept. The other kept entries
  // are old enough but fail on name, type or owner: the suffix must be digits, ten pass and eleven
  // do not.
  const std::vector<Case> cases = {
      {"zvt12", Case::Dir, seconds(2100), true},
      {"zvt4294967295", Case::Dir, seconds(9999), true},
      {"zvt13", Case::Dir, seconds(2099), false},
      {"zvt12345678901", Case::Dir, seconds(9999), false},
      {"zvt", Case::Dir, seconds(9999), false},
      {"zvt1a", Case::Dir, seconds(9999), false},
      {"zvt14", Case::Link, seconds(9999), false},
      {"zvt15", Case::Foreign, seconds(9999), false},
  };
  zv::testing::TempDir target;
  for (const Case& c : cases) {
    const std::string p = base.Join(c.name);
    if (c.kind == Case::Link) {
      ASSERT_EQ(::symlink(target.path().c_str(), p.c_str()), 0);
    } else {
      fs::create_directory(p);
      zv::testing::WriteFile(p + "/p.sock", "");
      // Must follow the file write, because creating an entry in a directory renews that
      // directory's modification time.
      SetMtime(p, now - c.age);
    }
    if (c.kind == Case::Foreign) {
      // Giving a directory away needs root. Without it the case is dropped here and skipped again
      // in the checking loop.
      if (::geteuid() != 0) {
        fs::remove_all(p);
        continue;
      }
      // Changing the owner leaves the modification time alone, so the directory still counts as
      // old and only its owner can save it.
      ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
    }
    if (c.kind == Case::Link) SetMtime(p, now - c.age);
  }
  SweepStaleEgress(base.path(), now);
  for (const Case& c : cases) {
    if (c.kind == Case::Foreign && ::geteuid() != 0) continue;
    EXPECT_EQ(zv::testing::PathExists(base.Join(c.name)), !c.removed) << c.name;
  }
  // The sweep must not follow the link and delete what it points to.
  EXPECT_TRUE(zv::testing::PathExists(target.path()));
}

TEST(RunEgressTest, ATooLongTemporaryFolderIsRefusedBeforeAnyDirectory) {
  // Builds the longest base that still leaves room for the longest socket suffix. The suffix is 21
  // bytes, so under the 103 byte limit quoted below the base is 82 bytes: a slash and 81 letters.
  // One more letter is refused.
  const std::string fits = "/" + std::string(kEgressSocketMax - std::string("/zvt4294967295/p.sock").size() - 1, 't');
  EXPECT_EQ(EgressSocketBaseOf(fits), fits);
  EXPECT_EQ(EgressSocketBaseOf(fits + "t"), "");
  egress::Options o;
  o.Hosts = {"example.com:443"};
  // The empty base returned for an overlong folder is passed straight on, and the start turns it
  // into the error.
  auto r = StartEgressIn(EgressSocketBaseOf(fits + "t"), o, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "exec.sandbox_failed: the egress proxy socket path would be longer than 103 bytes; set a shorter TMPDIR or "
            "TEMP; nothing ran");
}

TEST(RunEgressTest, ABadHostIsAConfigurationRefusal) {
  egress::Options o;
  o.Hosts = {"Not A Host"};
  zv::testing::TempDir base;
  auto r = StartEgressIn(base.path(), o, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), "exec.sandbox_failed");
  EXPECT_EQ(ErrorOf(r.error())->Detail, "the egress proxy cannot be configured; nothing ran");
  // The refusal leaves no socket directory behind in the base.
  EXPECT_TRUE(zv::testing::ListNames(base.path()).empty());
}

TEST(RunEgressTest, ServesOnAPrivateSocketAndStopsOnce) {
  zv::testing::TempDir base;
  egress::Options o;
  o.Hosts = {"example.com:443"};
  auto r = StartEgressIn(base.path(), o, {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto& [run, sock] = *r;
  const std::string dir = fs::path(sock).parent_path();
  EXPECT_EQ(fs::path(sock).filename(), "p.sock");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The directory mode keeps other users from reaching the socket inside it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A request for a host off the list is refused by the proxy and logged.
  const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copies no terminator; the zeroed address supplies it, given a path shorter than the field.
  std::memcpy(a.sun_path, sock.data(), sock.size());
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "CONNECT other.example:443 HTTP/1.1\r\nHost: other.example:443\r\n\r\n";
  ASSERT_EQ(::write(c, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[512];
  const ssize_t n = ::read(c, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("403"), std::string::npos);
  ::close(c);
  // The reply has been read by now, so the request was handled before the stop. Stopping returns
  // the log and removes the socket directory.
  const egress::Log first = run->Stop();
  ASSERT_EQ(first.Entries.size(), 1u);
  EXPECT_EQ(first.Entries[0].Outcome, egress::kHostNotAllowed);
  EXPECT_FALSE(zv::testing::PathExists(dir));
  // A second stop is harmless and still returns the same single entry.
  EXPECT_EQ(run->Stop().Entries.size(), 1u);
}

// A returned error tests true, so EXPECT_FALSE here means agreement. Hosts without a socket and a
// socket without hosts are both refused, each with its own message.
TEST(RunEgressTest, HostsAndTheSpecsSocketMustAgree) {
  sandbox::Spec none, with;
  with.Egress = "/tmp/zvt1/p.sock";
  EXPECT_FALSE(CheckEgressSpec({}, none));
  EXPECT_FALSE(CheckEgressSpec({"a.example:443"}, with));
  EXPECT_EQ(CheckEgressSpec({"a.example:443"}, none).Message(),
            "exec.sandbox_failed: the entrypoint allowlists hosts but the run has no egress proxy; nothing ran");
  EXPECT_EQ(CheckEgressSpec({}, with).Message(),
            "exec.sandbox_failed: the run names an egress proxy its entrypoint does not allowlist; nothing ran");
}

}  // namespace
}  // namespace zv::execbroker
