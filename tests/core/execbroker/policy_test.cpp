/*
 * Checks how the rights declared for an entrypoint are turned into canonical JSON, a digest, a
 * list of what a new request adds to an old one, and a readable summary. EntrypointOf takes extra
 * JSON members and returns a parsed entrypoint, so the functions under test see values with
 * defaults filled in and lists put in order. The digest answers whether two policies are equal,
 * and Growth answers whether the second asks for more; a lowered limit changes the first but is no
 * growth.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/execbroker/execbroker.h"
#include "core/execbroker/manifest_fixture.h"

namespace zv::execbroker {
namespace {

using testing::Doc;
using testing::EntrypointOf;
using testing::Parse;

// A failure is recorded here and an empty string returned, so the calling test goes on. Two failed
// digests would compare equal, but the test has failed by then.
std::string DigestOf(const Entrypoint& ep) {
  auto d = CapabilityDigest(ep);
  EXPECT_TRUE(d.ok()) << d.error().Message();
  return d.ok() ? *d : std::string();
}

TEST(PolicyJSONTest, MinimalEntrypointHasTheKnownBytesAndDigest) {
  const Entrypoint ep = EntrypointOf();
  auto bytes = PolicyJSON(ep);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  // Member names are sorted, and defaults, zeros and empty lists are written out; only the empty
  // interpreter version is left out. A change in order, spacing or a default gives other bytes and
  // with them another digest, so digests taken earlier would no longer match.
  EXPECT_EQ(*bytes,
            R"({"args":{"maxBytes":0,"maxCount":0},"capabilities":{"env":[],"filesystem":{"read":["$PACKAGE"],"write":[]},"limits":{"cpuSeconds":60,"memoryMiB":512,"outputBytes":1048576,"processes":1,"wallSeconds":60},"mcp":{"exec":false},"network":{"hosts":[]},"secrets":[],"subprocess":false},"dependencies":{"kind":"none","lifecycleScripts":false,"lockfile":"","requireHashes":false},"inputs":[],"interpreter":{"name":"python3"}})");
  EXPECT_EQ(bytes->size(), 417u);
  EXPECT_EQ(DigestOf(ep), "sha256:c87848682e4c7e4c2214d824deb200eacccc2e81a775d585474f34f0ec7e0e52");
}

TEST(PolicyJSONTest, StringsKeepHTMLCharactersAndEscapeControls) {
  Entrypoint ep = EntrypointOf();
  // The secret is added after parsing, so only the writer is tested here. Its env is empty and is
  // left out: in sorted order it would stand between delivery and grant, which the expected text
  // shows side by side.
  ep.Capabilities.Secrets.push_back(Secret{"a<b>&", "fd\n\x01", ""});
  auto bytes = PolicyJSON(ep);
  ASSERT_TRUE(bytes.ok());
  EXPECT_NE(bytes->find(R"("delivery":"fd\n\u0001","grant":"a<b>&")"), std::string::npos) << *bytes;
}

TEST(CapabilityDigestTest, SameForEquivalentManifestsDifferentForAnyChange) {
  const std::string base = DigestOf(EntrypointOf(R"(,"capabilities":{"network":{"hosts":["a.example.com","b.example.com:8443"]}})"));
  // These differ from the base only in spelling: the order of hosts, the default port 443 written
  // out, defaults such as 60 seconds or $PACKAGE stated, and an empty dependency kind that means
  // none.
  const std::vector<std::string> same = {
      R"(,"capabilities":{"network":{"hosts":["b.example.com:8443","a.example.com:443"]}})",
      R"(,"capabilities":{"limits":{"wallSeconds":60},"network":{"hosts":["b.example.com:8443","a.example.com"]},"filesystem":{"read":["$PACKAGE"]}})",
      R"(,"dependencies":{"kind":""},"capabilities":{"network":{"hosts":["a.example.com","b.example.com:8443"]}})",
  };
  for (const std::string& s : same) EXPECT_EQ(DigestOf(EntrypointOf(s)), base) << s;
  // A lower limit counts as a change just like a higher one: 59 and 61 seconds both differ from
  // the default of 60.
  const std::vector<std::string> other = {
      R"(,"capabilities":{"network":{"hosts":["a.example.com","b.example.com:8443","c.example.com"]}})",
      R"(,"capabilities":{"network":{"hosts":["a.example.com","b.example.com:8443"]},"limits":{"wallSeconds":59}})",
      R"(,"capabilities":{"network":{"hosts":["a.example.com","b.example.com:8443"]},"limits":{"wallSeconds":61}})",
  };
  for (const std::string& s : other) EXPECT_NE(DigestOf(EntrypointOf(s)), base) << s;
  Entrypoint versioned = EntrypointOf(R"(,"capabilities":{"network":{"hosts":["a.example.com","b.example.com:8443"]}})");
  versioned.Interpreter.Version = "3";
  EXPECT_NE(DigestOf(versioned), base);
  // Name and path are not part of the policy.
  Entrypoint renamed = EntrypointOf(R"(,"capabilities":{"network":{"hosts":["a.example.com","b.example.com:8443"]}})");
  renamed.Name = "other";
  renamed.Path = "other.py";
  EXPECT_EQ(DigestOf(renamed), base);
}

TEST(GrowthTest, NamesOnlyWhatTheRequestAddsInOrder) {
  struct Case {
    std::string name;
    std::string granted, requested;  // extra members of Ep()
    std::vector<std::string> want;
  };
  // Lines state the requested value and not the difference: raising the bytes from 10 to 11 gives
  // "1 / 11 bytes". Limits share one line however many of them rise, and a required flag adds
  // nothing. Dependencies are treated differently, as a change there is listed even when they are
  // dropped; the space at the end of "dependencies none " is where the lockfile would follow.
  const std::vector<Case> cases = {
      {"same", "", "", {}},
      {"lower wall only", R"(,"capabilities":{"limits":{"wallSeconds":100}})",
       R"(,"capabilities":{"limits":{"wallSeconds":50}})", {}},
      {"memory and processes", "",
       R"(,"capabilities":{"subprocess":true,"limits":{"memoryMiB":1024,"processes":4}})",
       {"start subprocesses", "higher limits"}},
      {"fewer things",
       R"(,"inputs":[{"name":"a"}],"capabilities":{"filesystem":{"write":["$TMP"]},"network":{"hosts":["a.example.com"]},"subprocess":true,"env":["X"],"mcp":{"exec":true}})",
       "", {}},
      {"required flag only", R"(,"inputs":[{"name":"a"}])", R"(,"inputs":[{"name":"a","required":true}])", {}},
      {"args", R"(,"args":{"maxCount":1,"maxBytes":10})", R"(,"args":{"maxCount":1,"maxBytes":11})",
       {"arguments up to 1 / 11 bytes"}},
      {"inputs", R"(,"inputs":[{"name":"a","maxBytes":10}])",
       R"(,"inputs":[{"name":"a","maxBytes":11},{"name":"b","maxBytes":5}])",
       {"input a up to 11 bytes", "input b up to 5 bytes"}},
      {"everything else", "",
       R"(,"inputs":[{"name":"in","maxBytes":1}],"capabilities":{"filesystem":{"read":["$INPUT:in"],"write":["$OUTPUT"]},"network":{"hosts":["a.example.com"]},"env":["X"],"secrets":[{"grant":"k","delivery":"file","env":"K"}],"mcp":{"exec":true}})",
       {"input in up to 1 bytes", "read $INPUT:in", "write $OUTPUT", "network a.example.com:443", "environment X",
        "secret k by file and in environment K", "execution through MCP"}},
      {"secret delivery", R"(,"capabilities":{"secrets":[{"grant":"k","delivery":"fd"}]})",
       R"(,"capabilities":{"secrets":[{"grant":"k","delivery":"file"}]})", {"secret k by file"}},
      {"secret env added", R"(,"capabilities":{"secrets":[{"grant":"k","delivery":"file"}]})",
       R"(,"capabilities":{"secrets":[{"grant":"k","delivery":"file","env":"K"}]})",
       {"secret k by file and in environment K"}},
      {"dependencies dropped",
       R"(,"dependencies":{"kind":"python","lockfile":"requirements.txt","requireHashes":true})", "",
       {"dependencies none "}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Growth(EntrypointOf(c.granted), EntrypointOf(c.requested)), c.want) << c.name;
}

TEST(GrowthTest, InterpreterChangeComesFirst) {
  Entrypoint granted = EntrypointOf();
  Entrypoint requested = EntrypointOf(R"(,"args":{"maxCount":1,"maxBytes":1})");
  requested.Interpreter.Name = "node";
  EXPECT_EQ(Growth(granted, requested),
            (std::vector<std::string>{"interpreter node ", "arguments up to 1 / 1 bytes"}));
  // Resets the request so that the arguments line disappears and the version is the only
  // difference. A new version alone is enough to list the interpreter.
  requested = granted;
  requested.Interpreter.Version = ">=3";
  EXPECT_EQ(Growth(granted, requested), (std::vector<std::string>{"interpreter python3 >=3"}));
}

TEST(SummaryTest, MinimalEntrypoint) {
  // Refused rights are spelled out, as in "network none", so a reader sees them denied and not
  // merely absent. Inputs, secrets and dependencies get no line when there are none.
  EXPECT_EQ(Summary(EntrypointOf()), (std::vector<std::string>{
                                         "entrypoint run (main.py)",
                                         "interpreter python3 ",
                                         "arguments at most 0, 0 bytes",
                                         "read $PACKAGE",
                                         "write nothing",
                                         "network none",
                                         "subprocesses denied",
                                         "environment none",
                                         "MCP execution denied",
                                         "limits wall 60s, cpu 60s, memory 512 MiB, processes 1, output 1048576 bytes",
                                     }));
}

TEST(SummaryTest, FullEntrypoint) {
  auto m = Parse(Doc({R"({"name":"run","path":"main.py","interpreter":{"name":"python3","version":">=3.10"},
      "args":{"maxCount":2,"maxBytes":100},"inputs":[{"name":"b"},{"name":"a","required":true,"maxBytes":9}],
      "capabilities":{"filesystem":{"read":["$INPUT:a"],"write":["$TMP","$OUTPUT"]},"network":{"hosts":["x.example.com"]},
      "subprocess":true,"env":["B","A"],"secrets":[{"grant":"k","delivery":"fd"}],"mcp":{"exec":true},
      "limits":{"processes":3}},
      "dependencies":{"kind":"python","lockfile":"requirements.txt","requireHashes":true}})"}));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // Lists come out sorted, whatever their order in the manifest. $PACKAGE is readable although
  // only $INPUT:a was declared, and input b without a size gets the default of 16777216 bytes,
  // which is 16 MiB. The hosts used to install dependencies stand in their own line and are not
  // mixed into the network line.
  EXPECT_EQ(Summary(m->Entrypoints[0]),
            (std::vector<std::string>{
                "entrypoint run (main.py)",
                "interpreter python3 >=3.10",
                "arguments at most 2, 100 bytes",
                "input a (required, at most 9 bytes)",
                "input b (optional, at most 16777216 bytes)",
                "read $INPUT:a, $PACKAGE",
                "write $OUTPUT, $TMP",
                "network x.example.com:443",
                "subprocesses allowed",
                "environment A, B",
                "secret k by fd",
                "MCP execution allowed",
                "limits wall 60s, cpu 60s, memory 512 MiB, processes 3, output 1048576 bytes",
                "dependencies python from requirements.txt (hashes required, lifecycle scripts off), installed in the "
                "sandbox from pypi.org:443, files.pythonhosted.org:443",
            }));
}

}  // namespace
}  // namespace zv::execbroker
