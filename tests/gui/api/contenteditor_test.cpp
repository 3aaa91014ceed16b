/*
 * Checks saving user content both through the dispatcher, where requests and replies are JSON
 * text, and through the request decoder on its own. A call names the object and method, its args
 * array holds one request object, and the reply has either a result or an error. The tests then
 * look at the disk, since a refused save must leave nothing behind.
 */
#include "gui/api/contenteditor.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::api {
namespace {

// Undecodable reply text fails the test and yields a default value, so the caller can carry on to
// its own checks.
json::Value Reply(const Dispatcher& d, const std::string& call) {
  Result<json::Value> v = json::Decode(d.Call(call));
  EXPECT_TRUE(v.ok()) << call;
  return v.ok() ? *v : json::Value();
}

TEST(ContentEditorAPI, SavesThroughTheBridgeAndEchoesWhatWasSent) {
  testing::ScopedHome home;
  Dispatcher d({BindContentEditorAPI(std::make_shared<ContentEditorAPI>(home.zolvane_home()))},
               nullptr);
  json::Value ok = Reply(d, R"({"name":"api.ContentEditorAPI.SaveUserContent","args":[)"
                            R"({"source":"user","kind":"commands","relPath":"ops/./deploy.md",)"
                            R"("content":"# Deploy\n"}]})");
  ASSERT_NE(ok.Get("result"), nullptr) << json::Compact(ok);
  // The path is echoed exactly as sent, with its "./" step, while the file lands at the normalised
  // path ops/deploy.md.
  EXPECT_EQ(json::Compact(*ok.Get("result")),
            R"({"saved":true,"kind":"commands","relPath":"ops/./deploy.md"})");
  EXPECT_EQ(testing::ReadFile(home.zolvane_home() + "/commands/ops/deploy.md"), "# Deploy\n");
}

TEST(ContentEditorAPI, RefusalsComeBackAsErrorsAndWriteNothing) {
  testing::ScopedHome home;
  Dispatcher d({BindContentEditorAPI(std::make_shared<ContentEditorAPI>(home.zolvane_home()))},
               nullptr);
  struct Case {
    std::string args, error;
  };
  // A missing source is refused with the same message as a foreign one, so ownership has to be
  // stated. An empty args list counts as a request that is not an object.
  for (const Case& c : std::vector<Case>{
           {R"([{"source":"kit","kind":"agents","relPath":"a.md","content":"x"}])",
            "content editor: saves are limited to user-owned content"},
           {R"([{"kind":"agents","relPath":"a.md","content":"x"}])",
            "content editor: saves are limited to user-owned content"},
           {R"([{"source":"user","kind":"agents","relPath":7,"content":"x"}])",
            "content editor: request member relPath must be a string"},
           {R"(["agents"])", "content editor: request must be an object"},
           {R"([])", "content editor: request must be an object"},
       }) {
    json::Value r =
        Reply(d, R"({"name":"api.ContentEditorAPI.SaveUserContent","args":)" + c.args + "}");
    EXPECT_EQ(r.GetString("error"), c.error) << c.args;
    EXPECT_EQ(r.Get("result"), nullptr) << c.args;
  }
  // The scoped home doesn't create this folder itself, so its absence shows that no refused call
  // got as far as making directories.
  EXPECT_FALSE(std::filesystem::exists(home.zolvane_home()));
}

TEST(ContentEditorAPI, DecodesTheRequestWithoutAWindow) {
  Result<json::Value> v = json::Decode(
      R"({"source":"user","kind":"rules","relPath":"r.md","content":"a\u0000b","extra":1})");
  ASSERT_TRUE(v.ok());
  // The unknown member "extra" is ignored rather than refused.
  Result<ContentSaveRequest> req = ContentSaveRequestFromJSON(*v);
  ASSERT_TRUE(req.ok()) << req.error().Message();
  EXPECT_EQ(req->Source, "user");
  EXPECT_EQ(req->Kind, "rules");
  EXPECT_EQ(req->RelPath, "r.md");
  // The explicit length of 3 is needed because a plain C string would end at the NUL. The decoded
  // content must keep that byte and what follows it.
  EXPECT_EQ(req->Content, std::string("a\0b", 3));
}

}  // namespace
}  // namespace zv::api
