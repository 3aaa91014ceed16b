// The agent model listing of a home with many recorded Codex agents, for
// bench/agentmodels.sh.
//   seed HOME N   writes N Codex role files under HOME/codex/agents, the
//                 kit's native ownership index and the state records an
//                 install leaves, and prints the files one per line;
//   list HOME     lists the recorded agents the way `zv agents model list`
//                 does (config layers, state, every file read) and prints
//                 how many are in sync.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "adapters/agentmodelsvc/service.h"
#include "base/json/json.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "install/installtxn/exact.h"

namespace {

int Seed(const std::string& home, int n) {
  using namespace zv;
  const std::string codex = home + "/codex";
  const std::string index = home + "/zv/kits/codex/bench/.zolvane/native-skill-hashes.json";
  if (fsutil::MkdirAll(codex + "/agents", 0700) ||
      fsutil::MkdirAll(home + "/zv/kits/codex/bench/.zolvane", 0700))
    return 1;
  agentmodelstate::Store store{home + "/zv"};
  agentmodelstate::State st;
  st.Runtime = "codex";
  st.Scope = "global";
  json::Object hashes;
  std::string body(1500, 'x');
  for (int i = 0; i < n; ++i) {
    const std::string name = "agent-" + std::to_string(i);
    const std::string path = codex + "/agents/" + name + ".toml";
    const std::string text = "name = \"" + name + "\"\ndescription = \"" + name +
                             "\"\nmodel = \"gpt-5\"\nmodel_reasoning_effort = \"high\"\n"
                             "developer_instructions = '''\n" + body + "\n'''\n";
    if (fsutil::WriteFileAtomic(path, text, 0600)) return 1;
    hashes.Append(path, json::Value(installtxn::Sha256Hex(text)));
    agentmodelstate::Record r;
    r.Agent = name;
    r.Kit = "bench";
    r.Path = path;
    r.KitTier = "opus";
    r.AdapterDefault = {"gpt-5", "high"};
    r.Fields = r.EmittedFields = {"gpt-5", "high"};
    r.Owner = agentmodel::Owner{codex, index, path};
    r.UpdatedAt = "2026-01-01T00:00:00Z";
    st.Records[path] = r;
    std::printf("%s\n", path.c_str());
  }
  if (fsutil::WriteFileAtomic(index, json::Encode(json::Value(hashes)), 0600)) return 1;
  return store.Save(st) ? 1 : 0;
}

int List(const std::string& home) {
  zv::agentmodelsvc::Service svc;
  svc.Home = home + "/zv";
  svc.CodexAuthMode = [] { return std::string("apikey"); };
  zv::agentmodelsvc::Listing l;
  if (zv::Error e = svc.List({"codex"}, &l)) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  int in_sync = 0;
  for (const auto& s : l.Agents) in_sync += s.Status == "in-sync";
  std::printf("%zu agents, %d in sync\n", l.Agents.size(), in_sync);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "seed" && argc == 4) return Seed(argv[2], std::atoi(argv[3]));
  if (mode == "list" && argc == 3) return List(argv[2]);
  std::fprintf(stderr, "usage: zv_agentmodels_bench seed HOME N | list HOME\n");
  return 2;
}
