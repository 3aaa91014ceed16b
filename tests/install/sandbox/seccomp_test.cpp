/*
 * Checks the JSON seccomp profile built for a container by decoding it and looking rules up by
 * position, so adding or moving a rule shifts the numbers used here. Rule 0 is the plain allow
 * list and rule 1 the conditional clone; the first test checks both for each architecture and
 * subprocess setting. FixedRules covers rules 2 to 12, and another test reads the raw text for
 * member order and spacing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/json/json.h"
#include "install/sandbox/internal.h"

namespace zv::sandbox {
namespace {

json::Value profile(const char* arch, bool subprocess) {
  auto bytes = ContainerSeccompProfile(arch, subprocess);
  // Recorded with EXPECT because gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().Message());
  auto v = json::Decode(*bytes);
  EXPECT_TRUE(v.ok());
  return *v;
}

std::vector<std::string> names(const json::Value& rule) {
  std::vector<std::string> out;
  for (const json::Value& n : rule.Get("names")->as_array()) out.push_back(n.as_string());
  return out;
}

TEST(SeccompProfile, RuleOneByArchitectureAndSubprocess) {
  struct Case {
    const char* arch;
    bool subprocess;
    size_t allowed;
    bool fork;
    const char* scmp;
    // In a masked comparison the argument ANDed with mask must equal value_two. Without subprocess
    // the mask gains one bit, 0x7E030000 - 0x7E020000 = 65536, and value_two asks for that bit to
    // be set; with subprocess the bit is not looked at.
    uint64_t mask, value_two;
  };
  // On amd64 the counts 282 and 280 differ by fork and vfork. arm64 has neither system call, so
  // its count stays 279 in both rows.
  const Case cases[] = {
      {"amd64", true, 282, true, "SCMP_ARCH_X86_64", 0x7E020000, 0},
      {"amd64", false, 280, false, "SCMP_ARCH_X86_64", 0x7E030000, 65536},
      {"arm64", true, 279, false, "SCMP_ARCH_AARCH64", 0x7E020000, 0},
      {"arm64", false, 279, false, "SCMP_ARCH_AARCH64", 0x7E030000, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.arch) + (c.subprocess ? " subprocess" : " no subprocess"));
    json::Value p = profile(c.arch, c.subprocess);
    EXPECT_EQ(p.GetString("defaultAction"), "SCMP_ACT_ERRNO");
    uint64_t ret = 0;
    ASSERT_TRUE(p.Get("defaultErrnoRet")->GetUint64(&ret));
    EXPECT_EQ(ret, 1u);
    ASSERT_EQ(p.Get("architectures")->as_array().size(), 1u);
    EXPECT_EQ(p.Get("architectures")->as_array()[0].as_string(), c.scmp);
    const json::Array& rules = p.Get("syscalls")->as_array();
    ASSERT_EQ(rules.size(), 13u);
    std::vector<std::string> allow = names(rules[0]);
    EXPECT_EQ(allow.size(), c.allowed);
    // The set drops repeats, so equal sizes mean no name is listed twice.
    EXPECT_EQ(std::set<std::string>(allow.begin(), allow.end()).size(), allow.size());
    EXPECT_EQ(allow.front(), "accept");
    const bool has_fork = std::find(allow.begin(), allow.end(), "fork") != allow.end();
    const bool has_vfork = std::find(allow.begin(), allow.end(), "vfork") != allow.end();
    EXPECT_EQ(has_fork, c.fork);
    EXPECT_EQ(has_vfork, c.fork);
    EXPECT_EQ(std::find(allow.begin(), allow.end(), "arch_prctl") != allow.end(),
              std::string(c.arch) == "amd64");
    // Nothing that makes a process or a namespace outside the clone rule.
    for (const char* banned : {"clone", "clone3", "unshare", "setns", "mount", "ptrace", "socket"})
      EXPECT_EQ(std::find(allow.begin(), allow.end(), banned), allow.end()) << banned;
    EXPECT_EQ(rules[0].GetString("action"), "SCMP_ACT_ALLOW");
    const json::Value& clone = rules[1];
    EXPECT_EQ(names(clone), std::vector<std::string>{"clone"});
    const json::Value& a = clone.Get("args")->as_array()[0];
    // index starts at 9 so that the expected 0 has to come from the profile.
    uint64_t mask = 0, two = 0, index = 9;
    ASSERT_TRUE(a.Get("value")->GetUint64(&mask));
    ASSERT_TRUE(a.Get("valueTwo")->GetUint64(&two));
    ASSERT_TRUE(a.Get("index")->GetUint64(&index));
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(mask, c.mask);
    EXPECT_EQ(two, c.value_two);
    EXPECT_EQ(a.GetString("op"), "SCMP_CMP_MASKED_EQ");
  }
}

TEST(SeccompProfile, FixedRules) {
  json::Value p = profile("amd64", false);
  const json::Array& r = p.Get("syscalls")->as_array();
  EXPECT_EQ(names(r[2]), std::vector<std::string>{"clone3"});
  EXPECT_EQ(r[2].GetString("action"), "SCMP_ACT_ERRNO");
  uint64_t enosys = 0;
  ASSERT_TRUE(r[2].Get("errnoRet")->GetUint64(&enosys));
  // 38 is ENOSYS on Linux: a C library that gets it for clone3 can fall back to clone, whose first
  // argument rule 1 checks.
  EXPECT_EQ(enosys, 38u);
  // No args means the refusal holds for clone3 whatever it is called with.
  EXPECT_EQ(r[2].Get("args"), nullptr);
  EXPECT_EQ(r[0].Get("errnoRet"), nullptr);
  const std::pair<const char*, uint64_t> eq[] = {
      {"socketpair", 1}, {"socket", 1},       {"socket", 2},         {"socket", 10},
      {"socket", 16},    {"personality", 0},  {"personality", 8},    {"personality", 131072},
      {"personality", 131080}, {"personality", 4294967295ull}};
  for (size_t i = 0; i < std::size(eq); ++i) {
    // The ten pairs match rules 3 to 12 in order; several rules for one call act as alternatives.
    const json::Value& rule = r[3 + i];
    EXPECT_EQ(names(rule), std::vector<std::string>{eq[i].first}) << i;
    EXPECT_EQ(rule.GetString("action"), "SCMP_ACT_ALLOW");
    const json::Value& a = rule.Get("args")->as_array()[0];
    uint64_t v = 0, two = 1;
    ASSERT_TRUE(a.Get("value")->GetUint64(&v));
    ASSERT_TRUE(a.Get("valueTwo")->GetUint64(&two));
    EXPECT_EQ(v, eq[i].second) << i;
    EXPECT_EQ(two, 0u);
    EXPECT_EQ(a.GetString("op"), "SCMP_CMP_EQ");
  }
}

TEST(SeccompProfile, CompactMemberOrderAndStable) {
  auto a = ContainerSeccompProfile("amd64", true);
  auto b = ContainerSeccompProfile("amd64", true);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(a->starts_with(
      R"({"defaultAction":"SCMP_ACT_ERRNO","defaultErrnoRet":1,"architectures":["SCMP_ARCH_X86_64"],"syscalls":[{"names":["accept",)"));
  // 2114060288 is 0x7E020000 in decimal, the mask for amd64 with subprocess.
  EXPECT_NE(a->find(R"({"names":["clone"],"action":"SCMP_ACT_ALLOW","args":[{"index":0,"value":2114060288,"valueTwo":0,"op":"SCMP_CMP_MASKED_EQ"}]})"),
            std::string::npos);
  EXPECT_EQ(a->find(' '), std::string::npos);
  EXPECT_EQ(a->find('\n'), std::string::npos);
}

TEST(SeccompProfile, UnknownArchitecture) {
  // An architecture with no profile is an error, not a fallback to another profile.
  auto r = ContainerSeccompProfile("386", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "sandbox: isolation is not enforceable on this host: no seccomp profile for 386");
  EXPECT_TRUE(errors::Is(r.error(), ErrIsolationUnavailable()));
}

}  // namespace
}  // namespace zv::sandbox
