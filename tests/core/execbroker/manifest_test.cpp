/*
 * Pins what ParseManifest accepts, refuses and fills in. Most documents are built with Ep, which
 * writes one entrypoint and appends extra members, and Doc, which wraps entrypoints in the schema
 * envelope; Parse then reads them against one fixed list of tree files. Refusals are compared by
 * code and mostly by exact detail, while accepted documents are read back field by field after
 * normalization. CheckMembers, which looks at member names and nesting, is also called directly.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/execbroker/execbroker.h"
#include "core/execbroker/manifest_fixture.h"

namespace zv::execbroker {
namespace {

using testing::Doc;
using testing::Ep;
using testing::Parse;

// One document that must be refused. Code and detail are kept apart so that the loop can check
// each alone and then the full message, which is the two joined by a colon and a space.
struct Refused {
  std::string name;
  std::string doc;
  std::string code;
  std::string detail;  // exact
};

// Besides the wording, the rows fix which check speaks first when a document breaks several rules.
// The miscased "Schema" row also lacks a schema, yet the unknown member is reported. The v2 row
// has no entrypoints, yet it is refused for its version, under a separate code. The deeply nested
// env is also of the wrong type, yet depth is what the detail names. Reordering the checks in the
// parser would therefore fail rows here.
TEST(ParseManifestTest, RefusesEachFaultWithItsDetail) {
  // Bare member pairs without braces, so that a row can join them into an entrypoint or swap one
  // half for a faulty one.
  const std::string r = R"("name":"run","path":"main.py")";
  const std::string py = R"("interpreter":{"name":"python3"})";
  // Wraps body as the capabilities object of "run". The leading comma is needed because Ep appends
  // its argument verbatim: a body of "env":["PATH"] ends up as ,"capabilities":{"env":["PATH"]}
  // after the interpreter member.
  auto caps = [&](const std::string& body) { return Doc({Ep(R"(,"capabilities":{)" + body + "}")}); };
  // Several rows sit one step past a bound: 65 arguments against 64, 67108865 input bytes against
  // 67108864, 8193 MiB against 8192. A null document is read as having an empty schema. Hosts are
  // compared after the default port is filled in, so "a.example.com" becomes "a.example.com:443"
  // and collides with the entry before it, and the detail quotes that full form. Variables in env
  // and those named by secrets share one set of names, so a secret cannot reuse a name from either
  // list.
  const std::vector<Refused> cases = {
      {"bom", "\xEF\xBB\xBF" + Doc({Ep()}), "exec.manifest_invalid", "manifest is not UTF-8 without a byte order mark"},
      {"not utf-8", "{\"schema\":\"\xff\"}", "exec.manifest_invalid", "manifest is not UTF-8 without a byte order mark"},
      {"null document", "null", "exec.manifest_invalid", R"(schema is ""; want "zolvane.skill-exec/v1")"},
      {"later version", R"({"schema":"zolvane.skill-exec/v2","entrypoints":[]})", "schema.unsupported_version",
       R"(exec manifest schema "zolvane.skill-exec/v2" is not supported)"},
      {"no slash", R"({"schema":"zolvane.skill-exec"})", "exec.manifest_invalid",
       R"(schema is "zolvane.skill-exec"; want "zolvane.skill-exec/v1")"},
      {"miscased member", R"({"Schema":"zolvane.skill-exec/v1","entrypoints":[{)" + r + "," + py + "}]}",
       "exec.manifest_invalid", R"(member "Schema" is unknown (member names are case-sensitive))"},
      {"repeated without case", R"({"schema":"zolvane.skill-exec/v1","SCHEMA":"x"})", "exec.manifest_invalid",
       R"(member "SCHEMA" is repeated (member names are compared without case))"},
      {"deep unknown member", caps(R"("secrets":[{"grant":"tok","delivry":"file"}])"), "exec.manifest_invalid",
       R"(member "delivry" is unknown (member names are case-sensitive))"},
      {"nests too deeply",
       caps(R"("env":[[[[[[[[[[[[[[[[["X"]]]]]]]]]]]]]]]]])"), "exec.manifest_invalid", "manifest nests too deeply"},
      {"no entrypoints", R"({"schema":"zolvane.skill-exec/v1","entrypoints":[]})", "exec.manifest_invalid",
       "entrypoints must hold 1 to 32 entries"},
      {"absent entrypoints", R"({"schema":"zolvane.skill-exec/v1"})", "exec.manifest_invalid",
       "entrypoints must hold 1 to 32 entries"},
      {"bad name", Doc({R"({"name":"Run","path":"main.py",)" + py + "}"}), "exec.manifest_invalid",
       R"(entrypoint name "Run" is invalid)"},
      {"declared twice",
       Doc({Ep(), R"({"name":"run","path":"other.py","interpreter":{"name":"node"}})"}), "exec.manifest_invalid",
       R"(entrypoint "run" is declared twice)"},
      {"path is the manifest", Doc({R"({"name":"run","path":"zolvane-exec.json",)" + py + "}"}),
       "exec.manifest_invalid", R"(entrypoint "run" path: "zolvane-exec.json" is the exec manifest)"},
      {"path not listed", Doc({R"({"name":"run","path":"gone.py",)" + py + "}"}), "exec.manifest_invalid",
       R"(entrypoint "run" path: "gone.py" is not a listed file of the tree)"},
      {"interpreter bash", Doc({R"({"name":"run","path":"main.py","interpreter":{"name":"bash"}})"}), "exec.manifest_invalid",
       R"(entrypoint "run" interpreter: "bash" is not one of python3, node, sh)"},
      {"sh with version", Doc({R"({"name":"run","path":"main.py","interpreter":{"name":"sh","version":"1"}})"}),
       "exec.manifest_invalid", R"(entrypoint "run" interpreter: sh takes no version)"},
      {"bad version", Doc({R"({"name":"run","path":"main.py","interpreter":{"name":"node","version":">= 18"}})"}),
       "exec.manifest_invalid", R"(entrypoint "run" interpreter: version ">= 18" is not a comparator list)"},
      {"args one zero", Doc({Ep(R"(,"args":{"maxCount":1,"maxBytes":0})")}), "exec.manifest_invalid",
       R"(entrypoint "run" args: maxCount and maxBytes must both be zero or both be positive)"},
      {"args too many", Doc({Ep(R"(,"args":{"maxCount":65,"maxBytes":10})")}), "exec.manifest_invalid",
       R"(entrypoint "run" args: maxCount must be 0..64 and maxBytes 0..65536)"},
      {"args negative", Doc({Ep(R"(,"args":{"maxCount":-1,"maxBytes":10})")}), "exec.manifest_invalid",
       R"(entrypoint "run" args: maxCount must be 0..64 and maxBytes 0..65536)"},
      {"input too large", Doc({Ep(R"(,"inputs":[{"name":"a","maxBytes":67108865}])")}), "exec.manifest_invalid",
       R"(entrypoint "run" inputs: input "a" maxBytes must be 1..67108864)"},
      {"input twice", Doc({Ep(R"(,"inputs":[{"name":"a"},{"name":"a"}])")}), "exec.manifest_invalid",
       R"(entrypoint "run" inputs: input "a" is declared twice)"},
      {"input name", Doc({Ep(R"(,"inputs":[{"name":"-a"}])")}), "exec.manifest_invalid",
       R"(entrypoint "run" inputs: input name "-a" is invalid)"},
      {"read unknown input", caps(R"("filesystem":{"read":["$INPUT:x"]})"), "exec.manifest_invalid",
       R"(entrypoint "run" capabilities: filesystem.read: "$INPUT:x" is not an allowed symbolic root)"},
      {"write package", caps(R"("filesystem":{"write":["$PACKAGE"]})"), "exec.manifest_invalid",
       R"(entrypoint "run" capabilities: filesystem.write: "$PACKAGE" is not an allowed symbolic root)"},
      {"write twice", caps(R"("filesystem":{"write":["$TMP","$TMP"]})"), "exec.manifest_invalid",
       R"(entrypoint "run" capabilities: filesystem.write: "$TMP" is listed twice)"},
      {"host with and without 443", caps(R"("network":{"hosts":["a.example.com:443","a.example.com"]})"),
       "exec.manifest_invalid",
       R"(entrypoint "run" capabilities: network.hosts: "a.example.com:443" is listed twice)"},
      {"env loader", caps(R"("env":["LD_PRELOAD"])"), "exec.manifest_invalid",
       R"(entrypoint "run" capabilities: env: "LD_PRELOAD" controls a loader or interpreter and cannot be passed)"},
      {"env broker's", caps(R"("env":["PATH"])"), "exec.manifest_invalid",
       R"(entrypoint "run" capabilities: env: "PATH" is set by the broker and cannot be passed)"},
      {"env lower", caps(R"("env":["token"])"), "exec.manifest_invalid",
       R"(entrypoint "run" capabilities: env: "token" is not an environment variable name)"},
      {"secret env already passed", caps(R"("env":["TOKEN"],"secrets":[{"grant":"tok","delivery":"file","env":"TOKEN"}])"),
       "exec.manifest_invalid", R"(entrypoint "run" capabilities: secrets: grant "tok" env TOKEN is already passed)"},
      {"secret env twice",
       caps(R"("secrets":[{"grant":"a","delivery":"file","env":"T"},{"grant":"b","delivery":"fd","env":"T"}])"),
       "exec.manifest_invalid", R"(entrypoint "run" capabilities: secrets: grant "b" env T is already passed)"},
      {"secret delivery", caps(R"("secrets":[{"grant":"a","delivery":"pipe"}])"), "exec.manifest_invalid",
       R"(entrypoint "run" capabilities: secrets: grant "a" delivery "pipe" is not file or fd)"},
      {"secret repeated", caps(R"("secrets":[{"grant":"a","delivery":"fd"},{"grant":"a","delivery":"fd"}])"),
       "exec.manifest_invalid", R"(entrypoint "run" capabilities: secrets: grant "a" is listed twice)"},
      {"secret env bad", caps(R"("secrets":[{"grant":"a","delivery":"fd","env":"LD_X"}])"), "exec.manifest_invalid",
       R"(entrypoint "run" capabilities: secrets: grant "a" env: "LD_X" controls a loader or interpreter and cannot be passed)"},
      {"limit above", caps(R"("limits":{"memoryMiB":8193})"), "exec.manifest_invalid",
       R"(entrypoint "run" capabilities: limits: memoryMiB must be 1..8192)"},
      {"limit negative", caps(R"("limits":{"wallSeconds":-1})"), "exec.manifest_invalid",
       R"(entrypoint "run" capabilities: limits: wallSeconds must be 1..1800)"},
      {"processes without subprocess", caps(R"("limits":{"processes":2})"), "exec.manifest_invalid",
       R"(entrypoint "run" capabilities: limits.processes above 1 requires subprocess)"},
      {"python deps under node",
       Doc({R"({"name":"run","path":"main.py","interpreter":{"name":"node"},"dependencies":{"kind":"python","lockfile":"requirements.txt","requireHashes":true}})"}),
       "exec.manifest_invalid", R"(entrypoint "run" dependencies: kind python requires the python3 interpreter)"},
      {"none with flags", Doc({Ep(R"(,"dependencies":{"requireHashes":true})")}), "exec.manifest_invalid",
       R"(entrypoint "run" dependencies: kind none takes no lockfile or flags)"},
      {"unpinned deps",
       Doc({Ep(R"(,"dependencies":{"kind":"python","lockfile":"requirements.txt"})")}), "exec.manifest_invalid",
       R"(entrypoint "run" dependencies: pinned dependencies need requireHashes true and lifecycleScripts false)"},
      {"lockfile unlisted",
       Doc({Ep(R"(,"dependencies":{"kind":"python","lockfile":"r.txt","requireHashes":true})")}),
       "exec.manifest_invalid", R"(entrypoint "run" dependencies: lockfile: "r.txt" is not a listed file of the tree)"},
      {"other kind", Doc({Ep(R"(,"dependencies":{"kind":"ruby"})")}), "exec.manifest_invalid",
       R"(entrypoint "run" dependencies: kind "ruby" is not none, python or node)"},
  };
  for (const Refused& c : cases) {
    auto m = Parse(c.doc);
    // ASSERT leaves the whole test at the first document that is wrongly accepted, because
    // m.error() has no error to read then. The EXPECT lines below let the remaining rows run.
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(CodeOf(m.error()), c.code) << c.name;
    const Error* e = ErrorOf(m.error());
    // The pointer is dereferenced on the next line, so a null has to stop the test here.
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Detail, c.detail) << c.name;
    // Comparing the full message as well shows that nothing is added after the detail, such as the
    // text of a cause.
    EXPECT_EQ(m.error().Message(), c.code + ": " + c.detail) << c.name;
  }
}

// Each host here fails one entry of network.hosts, and the message shows which rule caught it.
// Uppercase, a trailing dot and a wildcard are refused rather than normalized.
TEST(ParseManifestTest, HostRuleRefusesWhatIsNotAPublicDNSName) {
  struct Case {
    std::string host, message;
  };
  // Ports 0 and 65536 lie just outside the TCP range, and "0443" is refused for its leading zero
  // although its value would be 443. In ":443" the empty name is reported, not the port. The last
  // row is 254 characters long with a first label of 250, so it exceeds both DNS limits, 253 for a
  // name and 63 for a label, and does not tell which one was applied.
  const std::vector<Case> cases = {
      {"Example.com", "is not a lowercase DNS name"},
      {"example.com.", "is not a lowercase DNS name"},
      {"*.example.com", "is not a lowercase DNS name"},
      {"-a.example.com", "is not a lowercase DNS name"},
      {"example", "must have at least two labels"},
      {"10.0.0.1", "is an IP literal"},
      {"example.com:0", "has an invalid port"},
      {"example.com:65536", "has an invalid port"},
      {"example.com:0443", "has an invalid port"},
      {"example.com: 443", "has an invalid port"},
      {"example.com:", "has an invalid port"},
      {":443", "is not a DNS name"},
      {"printer.local", "names the local machine or network"},
      {"my.localhost", "names the local machine or network"},
      {std::string(250, 'a') + ".com", "is not a DNS name"},
  };
  for (const Case& c : cases) {
    // The host goes into the JSON text unescaped, so a new row must not contain a quote or a
    // backslash.
    auto m = Parse(Doc({Ep(R"(,"capabilities":{"network":{"hosts":[")" + c.host + R"("]}})")}));
    ASSERT_FALSE(m.ok()) << c.host;
    // The detail quotes the host as it was written, port included, not the name split off from it.
    EXPECT_EQ(ErrorOf(m.error())->Detail,
              R"(entrypoint "run" capabilities: network.hosts: host ")" + c.host + "\" " + c.message)
        << c.host;
  }
}

// Covers documents that fail while being read as JSON or converted to the typed fields, before the
// rules on names, paths and limits matter.
TEST(ParseManifestTest, ReaderFaultsAreInvalidManifests) {
  // Integer members take plain integers only: 1e1 is refused although it equals ten, and so is "1"
  // in quotes. 99999999999999999999 is about 1e20, more than 64 bits can hold, and must be refused
  // rather than wrapped or clamped. A second value after the document is refused even when it is a
  // valid object.
  const std::vector<std::string> docs = {
      "",
      Doc({Ep()}) + " {}",
      Doc({Ep()}) + " x",
      "[1]",
      R"({"schema":1})",
      Doc({Ep(R"(,"args":{"maxCount":1.5,"maxBytes":2})")}),
      Doc({Ep(R"(,"args":{"maxCount":1e1,"maxBytes":2})")}),
      Doc({Ep(R"(,"args":{"maxCount":"1","maxBytes":2})")}),
      Doc({Ep(R"(,"inputs":[{"name":"a","maxBytes":99999999999999999999}])")}),
      Doc({Ep(R"(,"capabilities":{"subprocess":"yes"})")}),
      Doc({Ep(R"(,"capabilities":{"env":"X"})")}),
  };
  for (const std::string& d : docs) {
    auto m = Parse(d);
    ASSERT_FALSE(m.ok()) << d;
    EXPECT_EQ(CodeOf(m.error()), "exec.manifest_invalid") << d;
    // A detail has to be present, but its wording is left open for these rows.
    EXPECT_FALSE(ErrorOf(m.error())->Detail.empty()) << d;
  }
  // Text after the value is the whole-value read's refusal, not the member
  // check's.
  auto trailing = Parse(Doc({Ep()}) + " {}");
  EXPECT_TRUE(ErrorOf(trailing.error())->Detail.starts_with("manifest is not a JSON object: ")) << trailing.error().Message();
}

TEST(ParseManifestTest, SizeLimitIsInclusive) {
  std::string doc = Doc({Ep()});
  // Spaces after a JSON value carry no meaning, so padding changes the size and nothing else. This
  // relies on the document being shorter than the limit, since resize would otherwise cut it.
  doc.resize(kManifestMaxBytes, ' ');
  EXPECT_TRUE(Parse(doc).ok());
  // One more space makes 65537 bytes, the first size refused.
  doc.push_back(' ');
  auto m = Parse(doc);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(ErrorOf(m.error())->Detail, "manifest is 65537 bytes; the limit is 65536");
}

TEST(ParseManifestTest, TooManyEntrypoints) {
  std::vector<std::string> eps;
  // The names e0 to e32 differ, so the count is the only fault. All of them share main.py, which
  // is allowed: names must be unique, paths need not be.
  for (int i = 0; i < 33; ++i)
    eps.push_back(R"({"name":"e)" + std::to_string(i) + R"(","path":"main.py","interpreter":{"name":"sh"}})");
  auto m = Parse(Doc(eps));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(ErrorOf(m.error())->Detail, "entrypoints must hold 1 to 32 entries");
  // Dropping e32 leaves 32 entries, the largest count accepted.
  eps.pop_back();
  EXPECT_TRUE(Parse(Doc(eps)).ok());
}

TEST(ParseManifestTest, NormalizesDefaultsAndOrder) {
  // Lists are given out of order and members are left out, zero or null, so that sorting and
  // defaults both show. The path sub/zolvane-exec.json is accepted: only the manifest at the root
  // of the tree is barred as an entrypoint.
  auto m = Parse(Doc({
      R"({"name":"zeta","path":"sub/zolvane-exec.json","interpreter":{"name":"sh"}})",
      R"({"name":"alpha","path":"main.py","interpreter":{"name":"python3","version":">=3.10 <4"},
          "args":{"maxCount":0,"maxBytes":0},
          "inputs":[{"name":"b","required":true},{"name":"a","maxBytes":5}],
          "capabilities":{"filesystem":{"read":["$TMP","$PACKAGE","$INPUT:a"],"write":["$TMP","$OUTPUT"]},
            "network":{"hosts":["b.example.com","a.example.com:8443"]},"subprocess":true,
            "env":["ZED","ALPHA"],
            "secrets":[{"grant":"z","delivery":"fd"},{"grant":"a","delivery":"file","env":"TOKEN"}],
            "mcp":{"exec":true},"limits":{"processes":0,"wallSeconds":null,"outputBytes":7}},
          "dependencies":null})",
  }));
  // Getting here also shows that args with both members zero is valid, unlike the refused case
  // where just one is zero.
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_EQ(m->Entrypoints.size(), 2u);
  // Entrypoints come back sorted by name, so the index no longer follows the document, where zeta
  // came first.
  EXPECT_EQ(m->Entrypoints[0].Name, "alpha");
  EXPECT_EQ(m->Entrypoints[1].Name, "zeta");
  const Entrypoint& a = m->Entrypoints[0];
  ASSERT_EQ(a.Inputs.size(), 2u);
  // Inputs are sorted as well. "a" omits required and gets false, and keeps its own 5 bytes; "b"
  // omits maxBytes and gets 16777216, which is 16 MiB.
  EXPECT_EQ(a.Inputs[0], (Input{"a", false, 5}));
  EXPECT_EQ(a.Inputs[1], (Input{"b", true, 16777216}));
  const Capabilities& c = a.Capabilities;
  // The order is plain string order, so after the shared "$" the letters I, P and T decide.
  EXPECT_EQ(c.Read, (std::vector<std::string>{"$INPUT:a", "$PACKAGE", "$TMP"}));
  EXPECT_EQ(c.Write, (std::vector<std::string>{"$OUTPUT", "$TMP"}));
  // The host without a port gains :443, while an explicit 8443 is kept.
  EXPECT_EQ(c.Hosts, (std::vector<std::string>{"a.example.com:8443", "b.example.com:443"}));
  EXPECT_EQ(c.Env, (std::vector<std::string>{"ALPHA", "ZED"}));
  ASSERT_EQ(c.Secrets.size(), 2u);
  EXPECT_EQ(c.Secrets[0], (Secret{"a", "file", "TOKEN"}));
  // Without an env member the variable name stays empty, which is accepted for a secret.
  EXPECT_EQ(c.Secrets[1], (Secret{"z", "fd", ""}));
  EXPECT_TRUE(c.MCPExec);
  // Zero and null count as absent: processes 0 becomes 1 and wallSeconds null becomes 60. Only
  // outputBytes was really set, so 7 replaces the default 1048576 seen for zeta below.
  EXPECT_EQ(c.Limits, (Limits{60, 60, 512, 1, 7}));
  // A null dependencies member gives the same result as leaving it out, kind "none".
  EXPECT_EQ(a.Dependencies.Kind, "none");
  const Entrypoint& z = m->Entrypoints[1];
  // zeta names no capabilities at all and still may read $PACKAGE, but gets nothing to write.
  EXPECT_EQ(z.Capabilities.Read, (std::vector<std::string>{"$PACKAGE"}));
  EXPECT_TRUE(z.Capabilities.Write.empty());
  EXPECT_EQ(z.Capabilities.Limits, (Limits{60, 60, 512, 1, 1048576}));
  ASSERT_TRUE(m->Find("zeta").has_value());
  // Find matches case exactly and reports a miss as an empty optional, not as an error.
  EXPECT_FALSE(m->Find("Zeta").has_value());
}

TEST(ParseManifestTest, ReadListingPackageKeepsOne) {
  auto m = Parse(Doc({Ep(R"(,"capabilities":{"filesystem":{"read":["$PACKAGE"]}})")}));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // $PACKAGE is readable by default, so naming it must neither add a second entry nor set off the
  // "listed twice" refusal.
  EXPECT_EQ(m->Entrypoints[0].Capabilities.Read, (std::vector<std::string>{"$PACKAGE"}));
}

TEST(ParseManifestTest, PinnedDependenciesParse) {
  // The accepted counterpart of the refused dependency rows: the kind fits python3, the lockfile
  // is in the tree, hashes are required and lifecycle scripts are off.
  auto m = Parse(Doc({Ep(R"(,"dependencies":{"kind":"python","lockfile":"requirements.txt","requireHashes":true,"lifecycleScripts":false})")}));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Entrypoints[0].Dependencies, (Dependencies{"python", "requirements.txt", true, false}));
}

TEST(ParseManifestTest, DeclaredScripts) {
  const std::string doc = Doc({Ep()});
  // nullopt means there is no list of declared scripts to check against, so the same document
  // passes.
  EXPECT_TRUE(Parse(doc, std::nullopt).ok());
  EXPECT_TRUE(Parse(doc, std::vector<std::string>{"main.py"}).ok());
  // An empty list is not the same as no list: it declares nothing, so every entrypoint is refused.
  // Treating the two alike would let undeclared scripts through.
  auto m = Parse(doc, std::vector<std::string>{});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(CodeOf(m.error()), "exec.entrypoint_undeclared");
  EXPECT_EQ(ErrorOf(m.error())->Detail, R"(entrypoint "run" path "main.py" is not a declared script of the release)");
  // The first failure in document order wins: a later undeclared entrypoint
  // is not reached when an earlier one is invalid.
  auto first = Parse(Doc({R"({"name":"b","path":"gone.py","interpreter":{"name":"sh"}})", Ep()}),
                     std::vector<std::string>{});
  // gone.py is absent from the declared list too, so the code also shows that the tree listing is
  // checked before the declaration.
  EXPECT_EQ(CodeOf(first.error()), "exec.manifest_invalid");
}

TEST(ParseManifestTest, UnsafePathCarriesTheTreeError) {
  auto m = Parse(Doc({R"({"name":"run","path":"../main.py","interpreter":{"name":"sh"}})"}));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(CodeOf(m.error()), "exec.manifest_invalid");
  // Only the start is compared, because the rest of the text belongs to the tree check. Its code,
  // tree.unsafe_path, appears inside the detail while the outer code stays exec.manifest_invalid.
  EXPECT_TRUE(ErrorOf(m.error())->Detail.starts_with(R"(entrypoint "run" path: tree.unsafe_path)"))
      << m.error().Message();
}

TEST(CheckMembersTest, WithoutShapeOnlyDepthAndRepeats) {
  // With a null shape no member name counts as unknown, so arbitrary names pass.
  EXPECT_FALSE(CheckMembers(R"({"anything":{"goes":[1,2]}})", nullptr));
  // Repeats are looked for inside nested objects too, not just at the root.
  EXPECT_EQ(CheckMembers(R"({"a":{"x":1,"X":2}})", nullptr).Message(),
            R"(member "X" is repeated (member names are compared without case))");
  EXPECT_EQ(CheckMembers(R"({"a\u0062":1,"AB":2})", nullptr).Message(),
            R"(member "AB" is repeated (member names are compared without case))");
  // The root is depth 0: seventeen nested arrays reach depth 16.
  std::string deep = std::string(18, '[') + std::string(18, ']');
  // The eighteenth bracket opens at depth 17, one past the deepest level allowed.
  EXPECT_EQ(CheckMembers(deep, nullptr).Message(), "manifest nests too deeply");
  std::string ok = std::string(17, '[') + std::string(17, ']');
  EXPECT_FALSE(CheckMembers(ok, nullptr));
  // Unfinished JSON is an error here as well, so a caller cannot take a document that broke off
  // for one that passed.
  EXPECT_TRUE(CheckMembers("{", nullptr));
}

}  // namespace
}  // namespace zv::execbroker
