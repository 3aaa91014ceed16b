// The dashboard page in a headless Chromium against the real server: the
// page's script renders its navigation from /api/surfaces, also with a
// token, which the page takes from its address's fragment; the built page's
// screens show the rows of their routes over a fixture home.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "base/json/json.h"
#include "support/raw_http.h"
#include "support/spawned_zv.h"
#include "support/testenv.h"

namespace {

using zv::testing::RunOptions;
using zv::testing::ScopedHome;

const char* Chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(p, X_OK) == 0) return p;
  return nullptr;
}

// The page's DOM after its scripts ran.
std::string DumpDOM(const std::string& url, const std::string& profile) {
  std::string cmd = std::string(Chromium()) +
                    " --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir=" + profile +
                    " --virtual-time-budget=10000 --dump-dom '" + url + "' 2>/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class ZvDashboardPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Chromium() == nullptr) GTEST_SKIP() << "chromium is not installed (scripts/setup-deps.sh)";
  }

  // Starts the server; its port, or 0.
  int Start(const RunOptions& opts) {
    z_ = zv::testing::SpawnZv(home_.home(), {"config", "start", "--json", "--port", "0"}, opts, logs_.path());
    const std::string out = logs_.Join("spawned.out");
    for (int i = 0; i < 500; ++i) {
      auto doc = zv::json::Decode(zv::testing::ReadFile(out));
      if (doc.ok()) {
        std::string addr = doc->Get("data")->GetString("bind_addr");
        return std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
  void TearDown() override {
    if (z_.pid > 0) {
      ::kill(z_.pid, SIGTERM);
      auto end = zv::testing::WaitSpawned(z_, 20000);
      EXPECT_EQ(end.exit_code, 0) << end.err;
    }
  }
  size_t SurfaceCount(int port, const std::string& token) {
    zv::testing::RawRequest r;
    r.target = "/api/surfaces";
    r.host = "127.0.0.1:" + std::to_string(port);
    if (!token.empty()) r.headers = {{"Authorization", "Bearer " + token}};
    auto doc = zv::json::Decode(zv::testing::SendRaw(port, r).body);
    return doc.ok() ? doc->Get("surfaces")->as_array().size() : 0;
  }
  // The surfaces the sidebar links to: those whose path has no parameter
  // (the others are reached from their lists).
  size_t LinkedSurfaceCount(int port, const std::string& token) {
    zv::testing::RawRequest r;
    r.target = "/api/surfaces";
    r.host = "127.0.0.1:" + std::to_string(port);
    if (!token.empty()) r.headers = {{"Authorization", "Bearer " + token}};
    auto doc = zv::json::Decode(zv::testing::SendRaw(port, r).body);
    size_t n = 0;
    if (doc.ok())
      for (const auto& s : doc->Get("surfaces")->as_array())
        if (s.GetString("path").find_first_of(":*") == std::string::npos) ++n;
    return n;
  }

  ScopedHome home_;
  zv::testing::TempDir logs_;
  zv::testing::SpawnedZv z_;
};

size_t NavLinks(const std::string& dom) {
  std::regex link("<a href=\"[^\"]*\" data-id=\"");
  return static_cast<size_t>(std::distance(std::sregex_iterator(dom.begin(), dom.end(), link), std::sregex_iterator()));
}

TEST_F(ZvDashboardPage, RendersTheNavigationFromTheSurfaces) {
  const int port = Start({});
  ASSERT_GT(port, 0);
  const size_t total = SurfaceCount(port, "");
  ASSERT_GT(total, 30u);
  std::string dom = DumpDOM("http://127.0.0.1:" + std::to_string(port) + "/", home_.home() + "/chromium");
  EXPECT_NE(dom.find("data-ready=\"" + std::to_string(total) + "\""), std::string::npos) << dom;
  EXPECT_EQ(NavLinks(dom), LinkedSurfaceCount(port, "")) << dom;
  EXPECT_NE(dom.find("data-id=\"overview\""), std::string::npos);
}

TEST_F(ZvDashboardPage, WithATokenThePageLoadsAndTheAPINeedsIt) {
  RunOptions opts;
  opts.env["ZV_DASHBOARD_TOKEN"] = "page-token-1";
  const int port = Start(opts);
  ASSERT_GT(port, 0);
  zv::testing::RawRequest bare;
  bare.target = "/api/surfaces";
  bare.host = "127.0.0.1:" + std::to_string(port);
  auto refused = zv::testing::SendRaw(port, bare);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"error\":\"unauthorized\"}\n");
  const size_t total = SurfaceCount(port, "page-token-1");
  ASSERT_GT(total, 30u);
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string dom = DumpDOM(base + "#auth=page-token-1", home_.home() + "/chromium-a");
  EXPECT_EQ(NavLinks(dom), LinkedSurfaceCount(port, "page-token-1")) << dom;
  // Without the token the page still loads and says why its data is missing.
  std::string without = DumpDOM(base, home_.home() + "/chromium-b");
  EXPECT_NE(without.find("id=\"error\""), std::string::npos) << without;
  EXPECT_NE(without.find("unauthorized"), std::string::npos) << without;
  EXPECT_EQ(NavLinks(without), 0u);
}

// The screens of the built page (the committed placeholder has none) over
// a kits folder and a registered project: each shows its route's rows, and
// a route's refusal shows as the page's error line.
TEST_F(ZvDashboardPage, TheKitsAndProjectsScreensShowTheirRows) {
  const std::string kits = home_.home() + "/kits";
  zv::testing::WriteFile(kits + "/alpha/kit.yaml", "name: alpha\nversion: 2.0.0\ndescription: Alpha kit\n");
  zv::testing::WriteFile(kits + "/beta/kit.yaml", "name: beta\nversion: 0.3.1\ndescription: Beta kit\n");
  const std::string project = home_.home() + "/work/lantern";
  std::filesystem::create_directories(project);
  RunOptions opts;
  opts.env["ZOLVANE_KITS_DIR"] = kits;
  const int port = Start(opts);
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  zv::testing::RawRequest page;
  page.host = "127.0.0.1:" + std::to_string(port);
  if (zv::testing::SendRaw(port, page).body.find("content=\"placeholder\"") != std::string::npos)
    GTEST_SKIP() << "the placeholder page is embedded (a build without npm)";

  zv::testing::RawRequest add;
  add.method = "POST";
  add.target = "/api/projects";
  add.host = page.host;
  add.headers = {{"Content-Type", "application/json"}, {"Origin", base}};
  add.body = "{\"path\":\"" + project + "\"}";
  auto added = zv::testing::SendRaw(port, add);
  ASSERT_LT(added.status, 300) << added.body;

  const std::string k = DumpDOM(base + "/kits", home_.home() + "/chromium-k");
  EXPECT_NE(k.find("data-screen=\"kits\" data-state=\"ready\""), std::string::npos) << k;
  EXPECT_NE(k.find(">alpha</td>"), std::string::npos) << k;
  EXPECT_NE(k.find(">beta</td>"), std::string::npos) << k;
  EXPECT_NE(k.find(">Alpha kit</td>"), std::string::npos) << k;
  EXPECT_EQ(NavLinks(k), LinkedSurfaceCount(port, ""));

  const std::string p = DumpDOM(base + "/projects", home_.home() + "/chromium-p");
  EXPECT_NE(p.find("data-screen=\"projects\" data-state=\"ready\""), std::string::npos) << p;
  EXPECT_NE(p.find(">lantern</a></td>"), std::string::npos) << p;
  EXPECT_NE(p.find(">" + project + "</td>"), std::string::npos) << p;
}


// The activity, sessions and usage screens over a home with a feed: the
// activity screen lists the feed's events (and keeps its stream open, which
// must not keep the page from settling), the other two their summaries.
TEST_F(ZvDashboardPage, TheActivitySessionsAndUsageScreensShowTheirReplies) {
  zv::testing::WriteFile(home_.zolvane_home() + "/activity/events.ndjson",
                         "{\"id\":\"e1\",\"ts\":\"2027-01-03T10:00:00Z\",\"kind\":\"write.completed\","
                         "\"operation\":\"kit.install\",\"kit\":\"alpha\",\"file_count\":3}\n");
  const int port = Start({});
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  zv::testing::RawRequest page;
  page.host = "127.0.0.1:" + std::to_string(port);
  if (zv::testing::SendRaw(port, page).body.find("content=\"placeholder\"") != std::string::npos)
    GTEST_SKIP() << "the placeholder page is embedded (a build without npm)";

  const std::string a = DumpDOM(base + "/activity", home_.home() + "/chromium-a");
  EXPECT_NE(a.find("data-screen=\"activity\" data-state=\"ready\""), std::string::npos) << a;
  EXPECT_NE(a.find(">kit.install</td>"), std::string::npos) << a;
  EXPECT_NE(a.find(">alpha</td>"), std::string::npos) << a;
  for (const char* screen : {"sessions", "usage"}) {
    const std::string d = DumpDOM(base + "/" + screen, home_.home() + "/chromium-" + screen);
    EXPECT_NE(d.find("data-screen=\"" + std::string(screen) + "\" data-state=\"ready\""), std::string::npos)
        << d;
    EXPECT_EQ(d.find("id=\"error\""), std::string::npos) << d;
  }
}

}  // namespace
