/*
 * Drives the dispatcher as the page does: a JSON call message goes in as text, a JSON reply comes
 * out, and MemoryLogger keeps what was logged in between. Small objects made by Echo show how
 * calls are routed, how failures become error replies and what the log may hold of a call. The
 * last two tests bind the real DesktopAPIs. They also check what reaches its objects after they
 * were built: the window's context and the quit function.
 */
#include "gui/api/dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "gui/api/desktop.h"
#include "gui/api/desktoplog.h"
#include "gui/api/surfaces.h"
#include "base/strutil/strutil.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

// Keeps every message at every level.
class MemoryLogger : public Logger {
 public:
  void Print(std::string_view m) override { Keep(m); }
  void Trace(std::string_view m) override { Keep(m); }
  void Debug(std::string_view m) override { Keep(m); }
  void Info(std::string_view m) override { Keep(m); }
  void Warning(std::string_view m) override { Keep(m); }
  void Error(std::string_view m) override { Keep(m); }
  void Fatal(std::string_view m) override { Keep(m); }
  // Gives a copy, so text taken before a later call does not grow with it.
  std::string All() {
    std::lock_guard l(mu);
    std::string out;
    for (auto& s : lines) out += s + "\n";
    return out;
  }
  // Guarded by mu in Keep and All; read it through All while a dispatcher may still log.
  std::vector<std::string> lines;

 private:
  // The view is copied into a string, because the caller's buffer may be gone by the time All
  // runs.
  void Keep(std::string_view m) {
    std::lock_guard l(mu);
    lines.emplace_back(m);
  }
  std::mutex mu;
};

// A reply that is not JSON marks the test as failed and gives back a default value, without
// stopping the caller.
json::Value Reply(const Dispatcher& d, std::string_view msg) {
  auto v = json::Decode(d.Call(msg));
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : json::Value();
}

// Both methods need a string as their first argument, and the label passed to StringArg starts the
// error text, as in "Echo: argument 1 must be a string". Fail then returns one fixed error
// whatever it was sent, so a secret found in a log must have come from the call or its result, not
// from the error.
std::shared_ptr<BoundObject> Echo(std::string type) {
  auto o = std::make_shared<BoundObject>();
  o->Type = std::move(type);
  o->Methods["Echo"] = [](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string s, StringArg(args, 0, "Echo"));
    return json::Value(s);
  };
  o->Methods["Fail"] = [](const json::Array& args) -> Result<json::Value> {
    ZV_ASSIGN_OR_RETURN(std::string s, StringArg(args, 0, "Fail"));
    return Error::New("store refused the value");
  };
  return o;
}

TEST(Dispatcher, CallsBoundMethodsAndReportsEveryFailureAsAnErrorReply) {
  MemoryLogger log;
  Dispatcher d({Echo("KitsAPI")}, &log);
  EXPECT_EQ(Reply(d, R"({"name":"api.KitsAPI.Echo","args":["hi"]})").GetString("result"), "hi");
  // A name needs the api prefix, a bound type and one of its methods, else the whole name is
  // quoted back as unknown. An object in place of the list is refused before the method runs,
  // which shows in the api prefix of the error; a call with no args reaches the method and fails
  // there on argument 1.
  struct Case {
    const char* msg;
    const char* error;
  } cases[] = {
      {"not json", "api: malformed call message"},
      {"[1]", "api: malformed call message"},
      {R"({"name":"api.NopeAPI.Echo"})", "api: unknown method \"api.NopeAPI.Echo\""},
      {R"({"name":"api.KitsAPI.Nope"})", "api: unknown method \"api.KitsAPI.Nope\""},
      {R"({"name":"KitsAPI.Echo"})", "api: unknown method \"KitsAPI.Echo\""},
      {R"({"name":"api.KitsAPI"})", "api: unknown method \"api.KitsAPI\""},
      {R"({"name":"api.KitsAPI.Echo","args":{}})", "api: KitsAPI.Echo: arguments must be a list"},
      {R"({"name":"api.KitsAPI.Echo","args":[3]})", "Echo: argument 1 must be a string"},
      {R"({"name":"api.KitsAPI.Echo"})", "Echo: argument 1 must be a string"},
      {R"({"name":"api.KitsAPI.Fail","args":["x"]})", "store refused the value"},
  };
  for (const Case& c : cases) {
    json::Value r = Reply(d, c.msg);
    EXPECT_EQ(r.GetString("error"), c.error) << c.msg;
    // The result member must be absent, so a failure can be told by which member is present.
    EXPECT_EQ(r.Get("result"), nullptr) << c.msg;
  }
  // A failure of an ordinary object is logged with its call, as support needs.
  EXPECT_NE(log.All().find(R"(process message error: {"name":"api.KitsAPI.Fail","args":["x"]} -> store refused the value)"),
            std::string::npos);
}

TEST(Dispatcher, NoVaultArgumentOrResultReachesTheLog) {
  MemoryLogger log;
  const std::string secret = "sk-live-9f8e7d6c5b4a";
  // KitsAPI is bound beside the four vault objects as the control: its traffic must still be
  // logged.
  Dispatcher d({Echo("SecretsAPI"), Echo("GrantsAPI"), Echo("ApprovalsAPI"), Echo("AuditAPI"),
                Echo("KitsAPI")},
               &log);
  for (const char* type : {"SecretsAPI", "GrantsAPI", "ApprovalsAPI", "AuditAPI"}) {
    // The three calls take different ways through the dispatcher: a result, an error from the
    // method, and a refusal of the arguments before the method. The secret is in the message each
    // time, and in the first also in the reply.
    std::string ok = std::string(R"({"name":"api.)") + type + R"(.Echo","args":[")" + secret + "\"]}";
    // The page still gets its value back unchanged; only the log has to do without it.
    EXPECT_EQ(Reply(d, ok).GetString("result"), secret);
    std::string bad = std::string(R"({"name":"api.)") + type + R"(.Fail","args":[")" + secret + "\"]}";
    EXPECT_EQ(Reply(d, bad).GetString("error"), "store refused the value");
    std::string bad_args = std::string(R"({"name":"api.)") + type + R"(.Echo","args":{"k":")" + secret + "\"}}";
    EXPECT_NE(Reply(d, bad_args).GetString("error"), "");
  }
  // Taken before the KitsAPI call below, so it covers vault calls alone.
  const std::string all = log.All();
  EXPECT_EQ(all.find(secret), std::string::npos) << all;
  // The error's text survives the withholding, since it follows the arrow.
  EXPECT_NE(all.find("process message error: <api.SecretsAPI.Fail payload withheld: it carries "
                     "vault material> -> store refused the value"),
            std::string::npos)
      << all;
  // The ordinary object's result is logged, so the guard is not simply silence.
  EXPECT_EQ(Reply(d, R"({"name":"api.KitsAPI.Echo","args":["visible"]})").GetString("result"),
            "visible");
  EXPECT_NE(log.All().find("json call result data: {\"result\":\"visible\"}"), std::string::npos);
}

// A big reply (the surfaces table) is logged by its head only, and the log
// still gets the whole reply's size; the page gets every byte.
TEST(Dispatcher, LogsTheHeadOfABigReplyOnly) {
  MemoryLogger log;
  Dispatcher d({Echo("KitsAPI")}, &log);
  // Multi-byte characters across the cut: the line stays valid UTF-8.
  std::string big;
  while (big.size() < 3 * kLoggedReplyBytes) big += "\u00e9t\u00e9 ";
  // One round of the filler is six bytes, two for each é and one each for t and the space, so a
  // cut at a fixed byte may fall inside a letter. Three times the limit makes sure the reply has
  // to be cut.
  const std::string msg = R"({"name":"api.KitsAPI.Echo","args":[")" + big + "\"]}";
  json::Value reply = Reply(d, msg);
  ASSERT_TRUE(reply.Get("result") != nullptr);
  // Encoding the decoded reply again must give as many bytes as the dispatcher sent, since that
  // size is looked for in the log line.
  const std::string whole = json::Compact(reply);
  const std::string all = log.All();
  EXPECT_EQ(all.find(reply.GetString("result")), std::string::npos);
  EXPECT_NE(all.find("... (" + std::to_string(whole.size()) + " bytes)"), std::string::npos) << all;
  const std::string clipped = ClippedForLog(whole);
  // The tail is "... (", the size and " bytes)", which is 12 bytes without the digits. That leaves
  // 20 for the size, as many as the largest 64-bit number has.
  EXPECT_LE(clipped.size(), kLoggedReplyBytes + 32);
  EXPECT_TRUE(strutil::ValidUTF8(clipped));
  EXPECT_EQ(ClippedForLog("short"), "short");
}

TEST(DesktopAPIs, BindsTheBuiltObjectsInTheirPlaces) {
  DesktopAPIs apis(ctx::Context::Background(), NoopEmitter(), {"", "/h", ""});
  std::vector<std::string> types;
  // The comparison covers the order as well as the names, so a new object has to be entered below
  // in its place.
  for (const auto& o : apis.Bind()) types.push_back(o->Type);
  // The order of the full list, of which these are built so far.
  EXPECT_EQ(types, (std::vector<std::string>{
                       "HealthAPI", "AnalyticsAPI", "SurfacesAPI", "KitsAPI", "KitUpdateAPI",
                       "ScriptAuditAPI", "SessionRedactAPI", "PersonalKitsAPI", "EffectiveConfigAPI",
                       "ContentEditorAPI", "FeedbackAPI", "AnnouncementsAPI", "SettingsAPI",
                       "AgentModelsAPI", "ProjectsAPI", "HookDiagnosticsAPI", "ProjectConfigAPI",
                       "AccountAPI", "BrowsersAPI", "HookInventoryAPI",
                       "PlansAPI", "StoresAPI", "JournalsAPI", "SecretsAPI", "AssistantAPI",
                       "GrantsAPI", "ApprovalsAPI", "AuditAPI", "BackupsAPI", "NotificationsAPI",
                       "ReleaseAlertsAPI", "ActivityAPI", "SessionsAPI", "MigrateAPI",
                       "UsageLimitsAPI", "UsageAPI", "UpdaterAPI", "KitRecoveryAPI"}));
  // A null logger is accepted, and the calls are answered all the same.
  Dispatcher d(apis.Bind(), nullptr);
  json::Value health = Reply(d, R"({"name":"api.HealthAPI.GetHealth"})");
  EXPECT_EQ(json::Compact(*health.Get("result")), R"({"status":"ok","version":"dev"})");
  json::Value surfaces = Reply(d, R"({"name":"api.SurfacesAPI.ListSurfaces","args":[]})");
  ASSERT_TRUE(surfaces.Get("result")->is_array());
  // The count is compared with ListSurfaces itself, so a row added at the end needs no change
  // here; only the second row is spelled out.
  EXPECT_EQ(surfaces.Get("result")->as_array().size(), ListSurfaces().size());
  EXPECT_EQ(json::Compact(*surfaces.Get("result")->At(1)),
            R"({"id":"system","path":"/dashboard","label":"Dashboard","section":"dashboard","status":"ready"})");
  json::Value core = Reply(d, R"({"name":"api.KitsAPI.ActivateKit","args":["core"]})");
  EXPECT_EQ(core.GetString("error"),
            "init: internal composition kit is not installable: core is folded into child packages");
}

TEST(DesktopAPIs, StoresFollowTheWindowsContextAndTheQuitSlotFillsAtStartUp) {
  testing::ScopedHome home;
  std::filesystem::create_directories(home.zolvane_home());
  // Filled by the callback below, one entry per reveal, with whether the context it was given is
  // already cancelled. It is captured by reference, so it has to be declared before apis.
  std::vector<bool> done;
  DesktopOptions opts{"", home.zolvane_home(), "", nullptr,
                      [&](const ctx::Context& c, const std::string&) {
                        done.push_back(c.Done());
                        return Error{};
                      }};
  DesktopAPIs apis(ctx::Context::Background(), NoopEmitter(), opts);
  Dispatcher d(apis.Bind(), nullptr);
  const char kReveal[] = R"({"name":"api.StoresAPI.RevealStore","args":["plans"]})";
  EXPECT_EQ(json::Compact(*Reply(d, kReveal).Get("result")), "true");
  // The window's context is cancelled in advance as a mark: the callback sees Done as true only if
  // StoresAPI uses the context given to SetEmitter and not the background one from the
  // constructor.
  ctx::Cancellable window = ctx::WithCancel(ctx::Context::Background());
  window.cancel();
  ASSERT_TRUE(apis.SetEmitter(window.ctx, NoopEmitter()).ok());
  // The dispatcher is not rebuilt, so the objects it already holds must pick up the new context.
  EXPECT_EQ(json::Compact(*Reply(d, kReveal).Get("result")), "true");
  EXPECT_EQ(done, (std::vector<bool>{false, true}));

  // Objects built before the window hold the slot, not the function.
  std::shared_ptr<QuitSlot> slot = apis.Quit();
  // An empty slot answers false, which is what a quit before start-up gets.
  EXPECT_FALSE(slot->Quit());
  int quits = 0;
  // The function goes into the slot that was handed out earlier, so the same pointer now answers
  // true and runs it once.
  apis.SetQuit([&] { ++quits; });
  EXPECT_TRUE(slot->Quit());
  EXPECT_EQ(quits, 1);
  apis.OnShutdown();  // before any reconciler start: returns at once
}

}  // namespace
}  // namespace zv::api
