/*
 * Posts to the content save route and checks the reply together with the files on disk, so a
 * refusal passes only when the target is also untouched. The tests follow a request through its
 * stages: the method, the request guard, decoding the body, and then the editor's own rules for
 * source, kind and path. Errors from the last stage carry the "content save: content editor:"
 * prefix, while a body that cannot be decoded gets one fixed message.
 */
#include "gui/dashboardroutes/contentroutes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "gui/dashboardroutes/routes_fixture.h"
#include "support/testenv.h"

namespace zv::dashboardroutes {
namespace {

namespace fs = std::filesystem;
namespace ds = dashboardserver;
using testing::Req;
using testing::Serve;

struct ContentRoutes : testing::RoutesHome {
  ContentRoutes() {
    ds::Config cfg = HomeConfig();
    RegisterContentRoutes(mux, cfg);
  }
};

TEST(ContentRoutes, SavesUserContentAndRepliesWithTheWireNames) {
  ContentRoutes f;
  // The "ops" folder is not created beforehand, so the save has to make it. The unknown member
  // "extra" is ignored, not refused.
  auto r = Serve(f.mux, Req("POST", "/api/content/save",
                            R"({"source":"user","kind":"commands","rel_path":"ops/deploy.md",
                                "content":"# Deploy\n","extra":[1]})"));
  ASSERT_EQ(r.Status(), 200) << r.Body();
  // Comparing the whole text fixes the member names and their order, and shows that the content is
  // not sent back.
  EXPECT_EQ(json::Compact(r.JSON()),
            R"({"saved":true,"kind":"commands","rel_path":"ops/deploy.md","schema_version":1})");
  EXPECT_EQ(zv::testing::ReadFile(f.h + "/commands/ops/deploy.md"), "# Deploy\n");

  // A second save replaces the file.
  auto again = Serve(f.mux, Req("POST", "/api/content/save",
                                R"({"source":"user","kind":"commands","rel_path":"ops/deploy.md",
                                    "content":"# Deploy v2\n"})"));
  ASSERT_EQ(again.Status(), 200) << again.Body();
  EXPECT_EQ(zv::testing::ReadFile(f.h + "/commands/ops/deploy.md"), "# Deploy v2\n");
}

TEST(ContentRoutes, RefusalsAre400AndLeaveTheFileAlone) {
  ContentRoutes f;
  // Most of the cases below aim at this file, so a save that slipped through would show up as
  // changed text.
  zv::testing::WriteFile(f.h + "/agents/keep.md", "original\n");
  struct Case {
    std::string body, error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"source":"kit","kind":"agents","rel_path":"keep.md","content":"x"})",
            "content save: content editor: saves are limited to user-owned content"},
           // A path that climbs out is not a local relative path at all.
           {R"({"source":"user","kind":"agents","rel_path":"../agents/keep.md","content":"x"})",
            "content save: content editor: relative path is required"},
           {R"({"source":"user","kind":"agents","rel_path":"/tmp/keep.md","content":"x"})",
            "content save: content editor: relative path is required"},
           {R"({"source":"user","kind":"agents","rel_path":"sub/..","content":"x"})",
            "content save: content editor: path traversal is not allowed"},
           {R"({"source":"user","kind":"agents","rel_path":"keep.txt","content":"x"})",
            "content save: content editor: only markdown files are editable"},
           {R"({"source":"user","kind":"plugins","rel_path":"keep.md","content":"x"})",
            "content save: content editor: unsupported content kind \"plugins\""},
           {R"({"source":"user","kind":"agents","content":"x"})",
            "content save: content editor: relative path is required"},
           // Decoded, a NUL would end the name at "keep" and write beside keep.md.
           {R"({"source":"user","kind":"agents","rel_path":"keep\u0000.md","content":"x"})",
            "content save: content editor: path holds a control character"},
           // Bodies that do not decode as the request record.
           {R"({"source":"user","kind":"agents","rel_path":7,"content":"x"})",
            "invalid JSON body"},
           {R"(["user"])", "invalid JSON body"},
           {"{not json", "invalid JSON body"},
           {"", "invalid JSON body"},
       }) {
    // Each case breaks one rule and expects that rule's own message, so reordering the checks can
    // change which message a client sees.
    auto r = Serve(f.mux, Req("POST", "/api/content/save", c.body));
    EXPECT_EQ(r.Status(), 400) << c.body;
    EXPECT_EQ(r.Error(), c.error) << c.body;
  }
  // Checked after the loop, so one comparison covers all the cases.
  EXPECT_EQ(zv::testing::ReadFile(f.h + "/agents/keep.md"), "original\n");
  EXPECT_FALSE(fs::exists(f.h + "/agents/keep.txt"));
  // This is the name a path cut at the NUL would produce, so looking at keep.md alone would not
  // reveal such a write.
  EXPECT_FALSE(fs::exists(f.h + "/agents/keep"));
}

TEST(ContentRoutes, MethodAndGuardComeBeforeTheBody) {
  ContentRoutes f;
  const std::string body = R"({"source":"user","kind":"rules","rel_path":"r.md","content":"x"})";
  // Sent without a body, yet the answer is 405 and not "invalid JSON body", so the method is
  // settled first.
  auto get = Serve(f.mux, Req("GET", "/api/content/save"));
  EXPECT_EQ(get.Status(), 405);
  EXPECT_EQ(get.Error(), "method not allowed");

  // The body would be accepted on its own, which leaves the form content type as the reason for
  // the 403.
  ds::Request form = Req("POST", "/api/content/save", body);
  form.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto refused = Serve(f.mux, form);
  EXPECT_EQ(refused.Status(), 403);
  EXPECT_FALSE(refused.Error().empty());

  // The same valid body again, this time with a foreign Origin as the reason for refusal.
  ds::Request cross = Req("POST", "/api/content/save", body);
  cross.Header.Set("Origin", "http://evil.example");
  EXPECT_EQ(Serve(f.mux, cross).Status(), 403);
  EXPECT_FALSE(fs::exists(f.h + "/rules/r.md"));

  // An oversized body is refused before it is decoded.
  auto big = Serve(f.mux, Req("POST", "/api/content/save",
                              R"({"source":"user","kind":"rules","rel_path":"r.md","content":")" +
                                  std::string(5u << 20, 'a') + "\"}"));
  // The content is 5 x 1,048,576 = 5,242,880 letters inside well-formed JSON, so size is the
  // reason for the refusal. The client gets the same message as for a malformed body.
  EXPECT_EQ(big.Status(), 400);
  EXPECT_EQ(big.Error(), "invalid JSON body");
  EXPECT_FALSE(fs::exists(f.h + "/rules/r.md"));
}

}  // namespace
}  // namespace zv::dashboardroutes
