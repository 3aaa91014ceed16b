// The skill listing of the desktop kits page over one large kit, for
// bench/kits-bridge.sh.
//   seed DIR N   writes a kits tree under DIR (core and a kit "big" that
//                exports N skills, each with an 8 KiB SKILL.md with front
//                matter) and prints the SKILL.md files one per line;
//   list DIR     lists the kit's skills as the kits page does (kit.yaml
//                loaded, every SKILL.md read, cut and its front matter
//                decoded) and prints how many have a summary.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gui/api/localkits.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"

namespace {

int Seed(const std::string& dir, int n) {
  using namespace zv;
  const std::string kits = dir + "/kits";
  if (fsutil::MkdirAll(kits + "/core", 0700) || fsutil::MkdirAll(kits + "/big/skills", 0700)) {
    return 1;
  }
  if (fsutil::WriteFileAtomic(kits + "/core/kit.yaml", "name: core\nversion: 1.0.0\n", 0600)) {
    return 1;
  }
  std::string yaml = "name: big\nversion: 1.0.0\ndescription: many skills\nexports:\n  skills:\n";
  for (int i = 0; i < n; ++i) {
    const std::string name = "skill-" + std::to_string(i);
    yaml += "    - {name: " + name + ", path: skills/" + name + "}\n";
    std::string text = "---\nname: " + name + "\ndescription: Skill number " + std::to_string(i) +
                       "\ncategory: bench\nkeywords: [a, b]\n---\n";
    text += std::string(8192 - text.size(), 'x');
    const std::string path = kits + "/big/skills/" + name + "/SKILL.md";
    if (fsutil::MkdirAll(kits + "/big/skills/" + name, 0700) ||
        fsutil::WriteFileAtomic(path, text, 0600)) {
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  return fsutil::WriteFileAtomic(kits + "/big/kit.yaml", yaml, 0600) ? 1 : 0;
}

int List(const std::string& dir) {
  zv::api::LocalKitLoader loader(dir + "/kits", nullptr);
  auto skills = loader.ListSkills(zv::ctx::Context::Background(), "big");
  if (!skills.ok()) {
    std::fprintf(stderr, "%s\n", skills.error().Message().c_str());
    return 1;
  }
  int summarized = 0;
  for (const auto& s : *skills) summarized += s.Summary.empty() ? 0 : 1;
  std::printf("%zu skills, %d with a summary\n", skills->size(), summarized);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "seed" && argc == 4) return Seed(argv[2], std::atoi(argv[3]));
  if (cmd == "list" && argc == 3) return List(argv[2]);
  std::fprintf(stderr, "usage: zv_kitsbridge_bench seed DIR N | list DIR\n");
  return 2;
}
