// A Zolvane home with one registered project and a Claude home whose
// session folder for it the tests fill with transcripts line by line.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/json/json.h"
#include "core/skillevolve/evidence.h"
#include "insight/sessions/locations.h"
#include "platform/fsutil/file.h"
#include "platform/projectregistry/projectregistry.h"
#include "support/testenv.h"

namespace zv::skillevolve::testing {

inline std::string UserLine(const std::string& cwd, const std::string& text) {
  return json::Compact(json::Value(json::Object{
      {"type", "user"}, {"cwd", cwd}, {"message", json::Value(json::Object{{"role", "user"}, {"content", text}})}}));
}

inline std::string ToolUseLine(const std::string& cwd, const std::string& id, const std::string& name,
                               const json::Value& input) {
  json::Array content{json::Value(json::Object{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}})};
  return json::Compact(json::Value(json::Object{
      {"type", "assistant"},
      {"cwd", cwd},
      {"message", json::Value(json::Object{{"role", "assistant"}, {"content", json::Value(std::move(content))}})}}));
}

inline std::string ToolResultLine(const std::string& cwd, const std::string& id, const std::string& output, bool error) {
  json::Array content{json::Value(
      json::Object{{"type", "tool_result"}, {"tool_use_id", id}, {"content", output}, {"is_error", error}})};
  return json::Compact(json::Value(json::Object{
      {"type", "user"},
      {"cwd", cwd},
      {"message", json::Value(json::Object{{"role", "user"}, {"content", json::Value(std::move(content))}})}}));
}

class EvidenceFixture {
 public:
  EvidenceFixture() {
    ZHome = Home.zolvane_home();
    ClaudeHome = Home.home() + "/.claude";
    ProjectDir = Home.home() + "/work/app";
    EXPECT_FALSE(fsutil::MkdirAll(ProjectDir, 0755));
    EXPECT_FALSE(fsutil::MkdirAll(ZHome, 0700));
    EXPECT_FALSE(projectregistry::AddFrom(ctx::Context::Background(), ZHome, ProjectDir));
    SessionDir = sessions::ProjectSessionsDirs(ClaudeHome, ProjectDir)[0];
    EXPECT_FALSE(fsutil::MkdirAll(SessionDir, 0700));
    saved_ = NewTextRedactorFn();
    NewTextRedactorFn() = [this](const std::string&) -> Result<TextRedactFn> {
      ++RedactorsMade;
      return TextRedactFn([](std::string_view t) { return std::make_pair(std::string(t), RuleCounts{}); });
    };
  }
  ~EvidenceFixture() { NewTextRedactorFn() = saved_; }

  std::string Write(const std::string& id, const std::vector<std::string>& lines) {
    std::string path = SessionDir + "/" + id + ".jsonl";
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    for (const std::string& l : lines) f << l << "\n";
    return path;
  }

  CollectRequest Request(std::vector<std::string> sessions) const {
    CollectRequest r;
    r.Skill = "my-skill";
    r.Sessions = std::move(sessions);
    r.Project = "app";
    r.Home = ZHome;
    r.ClaudeHome = ClaudeHome;
    return r;
  }

  zv::testing::ScopedHome Home;
  std::string ZHome, ClaudeHome, ProjectDir, SessionDir;
  int RedactorsMade = 0;

 private:
  RedactorFactory saved_;
};

}  // namespace zv::skillevolve::testing
