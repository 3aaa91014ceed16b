// Personal kit resolution benchmark driver.
//   seed <dir> <skills> <bytes> <overlays>
//       <dir>/kits/big: one kit of <skills> skills holding about <bytes>
//       bytes in five files each; <dir>/personal: the overlay folders of a
//       personal kit that overlays the first <overlays> skills
//   resolve <dir> <overlays>
//       one resolution of that personal kit (for timing the whole process);
//       prints the package count and the inputs digest
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/ctx/context.h"
#include "core/personalkit/manifest.h"
#include "core/personalkit/resolve.h"
#include "core/personalkit/source.h"
#include "core/skilloverlay/apply.h"

namespace {

void Write(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::exit(2);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

std::string SkillName(int i) { return "zv-skill-" + std::to_string(i); }

int Seed(const std::string& dir, int skills, long bytes, int overlays) {
  std::string kit = dir + "/kits/big";
  std::string yaml = "name: big\nversion: \"1.0.0\"\ndescription: bench kit\nexports:\n  skills:\n";
  long per_file = bytes / skills / 5;
  for (int i = 0; i < skills; ++i) {
    std::string name = SkillName(i);
    yaml += "    - {name: " + name + ", path: skills/" + name + "/}\n";
    std::string sdir = kit + "/skills/" + name;
    Write(sdir + "/SKILL.md", "---\nname: " + name + "\ndescription: bench\n---\nUse it.\n");
    for (int f = 0; f < 4; ++f) {
      std::string line = "line " + std::to_string(i) + " " + std::to_string(f) + " of the bench\n";
      std::string body;
      while (static_cast<long>(body.size()) < per_file) body += line;
      Write(sdir + "/docs/part-" + std::to_string(f) + ".md", body);
    }
  }
  Write(kit + "/kit.yaml", yaml);
  for (int i = 0; i < overlays; ++i)
    Write(dir + "/personal/overlays/o" + std::to_string(i) + "/files/extra.md",
          "an overlay file\n");
  return 0;
}

int ResolveOnce(const std::string& dir, int overlays) {
  auto source = zv::personalkit::KitsDirSource::New(dir + "/kits");
  if (!source) {
    std::fprintf(stderr, "%s\n", source.error().Message().c_str());
    return 1;
  }
  auto view = zv::skilloverlay::OpenDirView(dir + "/personal");
  if (!view) {
    std::fprintf(stderr, "%s\n", view.error().Message().c_str());
    return 1;
  }
  zv::personalkit::Manifest m;
  m.Schema = zv::personalkit::kManifestSchema;
  m.Name = "bench";
  m.Extends = {{"big", "", "1.0.0", ""}};
  for (int i = 0; i < overlays; ++i)
    m.Overlays.push_back({"@zolvane/skill-" + std::to_string(i), "overlays/o" + std::to_string(i)});
  auto plan =
      zv::personalkit::Resolve(zv::ctx::Context::Background(), view->get(), **source, m);
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().Message().c_str());
    return 1;
  }
  std::printf("%zu packages %s\n", plan->Packages.size(), plan->InputsDigest.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "seed" && argc == 6)
    return Seed(argv[2], std::atoi(argv[3]), std::atol(argv[4]), std::atoi(argv[5]));
  if (cmd == "resolve" && argc == 4) return ResolveOnce(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: %s seed <dir> <skills> <bytes> <overlays> | resolve <dir> <overlays>\n",
               argv[0]);
  return 2;
}
