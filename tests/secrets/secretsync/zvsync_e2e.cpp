// The sync driver: whole sync cycles of one home against a stand-in vault
// seeded directly with the protocol library, one scenario per run.
//
//   zvsync-e2e <scenario> [--keep DIR] [--<option> <value> ...]
//
// Each run prints one JSON summary: the last cycle's error, the stored alarm
// and last_error, its report, and what the scenario checks. The home lives
// in DIR/home (a fresh temporary folder without --keep, removed at the end).
// The exit status is 0 when the scenario saw what it expects.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "zvsync_e2e.h"

namespace zv::e2e {

std::map<std::string, Scenario>& Scenarios() {
  static std::map<std::string, Scenario> all;
  return all;
}

namespace {
std::string gRoot;
}  // namespace

const std::string& ScenarioRoot() { return gRoot; }

std::map<std::string, std::string>& ScenarioOptions() {
  static std::map<std::string, std::string> options;
  return options;
}

namespace {

namespace fs = std::filesystem;

int run(int argc, char** argv) {
  if (argc < 2 || Scenarios().count(argv[1]) == 0) {
    std::cerr << "usage: zvsync-e2e <scenario> [--keep DIR] [--<option> <value> ...]\nscenarios:";
    for (const auto& [name, fn] : Scenarios()) std::cerr << " " << name;
    std::cerr << "\n";
    return 2;
  }
  const std::string name = argv[1];
  std::string root;
  bool keep = false;
  // "--keep DIR" and a scenario's own "--<option> <value>" pairs.
  for (int i = 2; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc || flag.rfind("--", 0) != 0 || flag.size() < 3) {
      std::cerr << "usage: zvsync-e2e <scenario> [--keep DIR] [--<option> <value> ...]\n";
      return 2;
    }
    if (flag == "--keep") {
      root = argv[i + 1];
      keep = true;
    } else {
      ScenarioOptions()[flag.substr(2)] = argv[i + 1];
    }
  }
  if (keep) {
    fs::create_directories(root);
  } else {
    std::string tmpl = (fs::temp_directory_path() / "zvsync-e2e-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 2;
    }
    root = tmpl;
  }
  gRoot = root;
  const std::string home = root + "/home";
  fs::create_directories(home + "/.zolvane");
  // Nothing of the real home is touched: every home the engine could look
  // at points into the scenario's folder.
  setenv("HOME", home.c_str(), 1);
  setenv("ZOLVANE_HOME", (home + "/.zolvane").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);

  int status = 1;
  {
    SeededVault v(home + "/.zolvane");
    auto e = v.Open(kBG);
    json::Object out;
    out.Set("scenario", name);
    if (!e.ok()) {
      out.Set("error", e.error().Message());
    } else {
      Summary s;
      Outcome o = Scenarios().at(name)(v, **e, s);
      const bool seeded = !::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed();
      s.Expect("seeded", seeded);
      out.Set("error", o.err ? o.err.Message() : "");
      out.Set("alarm", metaText(**e, "alarm"));
      out.Set("last_error", metaText(**e, "last_error"));
      out.Set("report", reportJSON(o.report));
      out.Set("state", json::Value(stored(**e)));
      out.Set("checks", json::Value(std::move(s.facts)));
      out.Set("ok", s.ok);
      status = s.ok ? 0 : 1;
      (void)(*e)->Close();
    }
    std::cout << json::Indented(json::Value(std::move(out))) << std::endl;
  }
  if (!keep) fs::remove_all(root);
  return status;
}

}  // namespace
}  // namespace zv::e2e
int main(int argc, char** argv) { return zv::e2e::run(argc, argv); }
