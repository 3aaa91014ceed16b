/*
 * Checks which addresses count as the window's own pages and what happens on navigation to others.
 * IsEmbeddedURI is tested as a plain table, while AllowNavigation is run against a fake xdg-open
 * placed first in PATH, whose record file shows what was handed on.
 */
#include "gui/api/origin.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::api {
namespace {

TEST(IsEmbeddedURI, OnlyTheEmbeddedOrigin) {
  struct Case {
    const char* uri;
    bool want;
  } cases[] = {
      {"zv://app", true},           {"zv://app/", true},
      {"zv://app/index.html", true}, {"zv://app/#/kits", true},
      {"zv://app.evil/", false},     {"zv://app@evil.example/", false},
      {"zv://other/", false},        {"https://app/", false},
      {"ZV://app/", false},          {"about:blank", false},
      {"file:///etc/passwd", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsEmbeddedURI(c.uri), c.want) << c.uri;
}

TEST(AllowNavigation, HandsForeignPagesToTheBrowser) {
  testing::ScopedHome home;
  testing::ScopedEnv env;
  // A stand-in xdg-open that records what it was asked to open.
  const std::string bin = home.home() + "/bin", record = home.home() + "/opened";
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  {
    // The inner scope closes the stream, so the script is fully written before it is made
    // executable and run.
    std::ofstream s(bin + "/xdg-open");
    s << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record << "'\n";
  }
  ASSERT_EQ(::chmod((bin + "/xdg-open").c_str(), 0700), 0);
  env.Set("PATH", bin + ":/usr/bin:/bin");

  EXPECT_TRUE(AllowNavigation("zv://app/index.html"));
  EXPECT_FALSE(AllowNavigation("https://example.com/phish?x=1"));
  EXPECT_FALSE(AllowNavigation("http://127.0.0.1:8080/"));
  EXPECT_FALSE(AllowNavigation("file:///etc/passwd"));
  EXPECT_FALSE(AllowNavigation("javascript:alert(1)"));

  // Reading without a wait relies on the opener having finished by the time AllowNavigation
  // returns.
  std::ifstream in(record);
  std::stringstream got;
  got << in.rdbuf();
  // Only the web addresses went to the browser, each once, as given.
  EXPECT_EQ(got.str(), "https://example.com/phish?x=1\nhttp://127.0.0.1:8080/\n");
}

}  // namespace
}  // namespace zv::api
