// The zv side of bench/proposalscan.sh: writes skill text files, and scans
// them the way the registry payload scan does before a proposal is sent
// (the secret rules and the local path rule over every file).
// Usage: proposalscan_driver gen DIR FILES KIB
//        proposalscan_driver scan DIR FILES
// gen writes DIR/NNNN.md: KIB KiB each of skill prose, code fences, URLs,
// system paths and the odd finding (a fixed seed, so every run scans the
// same text). scan prints how many files had a secret and a local path.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/proposalpolicy/localpath.h"
#include "core/proposalpolicy/secrets.h"

namespace {

std::string FileName(const std::string& dir, int i) {
  char name[16];
  std::snprintf(name, sizeof name, "%04d.md", i);
  return dir + "/" + name;
}

// One read into a buffer of the file's size.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::string data(static_cast<size_t>(f.tellg()), '\0');
  f.seekg(0);
  f.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = {
      "Use this skill when the user asks to review a pull request or a diff.",
      "1. Read the changed files and the tests that cover them.",
      "2. Run `make test` and report failures with their file and line.",
      "See https://docs.example.org/guide/review#checklist for the checklist.",
      "```bash\nexport PATH=/usr/local/bin:$PATH\n/usr/bin/env python3 scripts/check.py --strict\n```",
      "The configuration lives in config/settings.yaml; never edit /etc/hosts.",
      "password: ${DB_PASSWORD}",
      "api_key = <your key here>",
      "Authorization headers are set by the client; do not print them.",
      "| Step | What | Why |\n|---|---|---|\n| 1 | lint | style |",
      "Prefer small commits, each with a message that says why.",
      "When in doubt, ask the user which of the candidates they meant.",
  };
  return lines;
}

const std::vector<std::string>& Findings() {
  static const std::vector<std::string> findings = {
      "Authorization: Bearer abcdefghijklmnopqrstuvwx",
      "see /home/alice/projects/app/notes.md",
      "db_password: hunter2hunter2",
      "postgres://admin:s3cretpass@db.internal/app",
  };
  return findings;
}

int Gen(const std::string& dir, int files, int kib) {
  std::mt19937 rng(129);
  for (int i = 0; i < files; ++i) {
    std::string text;
    const size_t want = static_cast<size_t>(kib) * 1024;
    while (text.size() < want) {
      if (rng() % 2000 == 0) {
        text += Findings()[rng() % Findings().size()];
      } else {
        text += Lines()[rng() % Lines().size()];
      }
      text += '\n';
    }
    std::ofstream f(FileName(dir, i), std::ios::binary | std::ios::trunc);
    f << text;
  }
  return 0;
}

int Scan(const std::string& dir, int files) {
  int secrets = 0, paths = 0;
  for (int i = 0; i < files; ++i) {
    const std::string text = Slurp(FileName(dir, i));
    if (!zv::proposalpolicy::GenericSecrets(text).empty()) ++secrets;
    if (zv::proposalpolicy::HasLocalPath(text)) ++paths;
  }
  std::printf("files %d, with secrets %d, with local paths %d\n", files, secrets, paths);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "gen") return Gen(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc == 4 && std::string(argv[1]) == "scan") return Scan(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: proposalscan_driver gen DIR FILES KIB | scan DIR FILES\n");
  return 2;
}
