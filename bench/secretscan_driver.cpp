// The zv side of bench/secretscan.sh: writes a run's captured output and an
// output folder holding the same bytes, with 16 released secrets, and runs
// what the broker does with them at the end of a run: the forms of the 16
// values, the strike over the captured text and the scan of the output
// folder before anything is copied.
// Usage: secretscan_driver gen DIR MIB   (DIR/out/capture.txt, DIR/forms)
//        secretscan_driver scan DIR
// gen also writes every form, one a line, for `grep -F -f`. scan prints the
// number of markers struck and the scan's answer.
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "core/execbroker/secretforms.h"

namespace {

std::map<std::string, std::string> Values() {
  std::map<std::string, std::string> v;
  std::mt19937_64 rng(42);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 16; ++i) {
    std::string s = "tok_";
    for (int k = 0; k < 28; ++k) s += alphabet[rng() % alphabet.size()];
    char name[16];
    std::snprintf(name, sizeof name, "secret-%02d", i);
    v[name] = s;
  }
  return v;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::string data(static_cast<size_t>(f.tellg()), '\0');
  f.seekg(0);
  f.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

// Log lines of a script's output: words, numbers, hex ids and base64 blobs
// (a fixed seed, so every run reads the same text); no secret among them.
int Gen(const std::string& dir, size_t mib) {
  std::mt19937_64 rng(7);
  const std::string words[] = {"INFO", "fetch", "wrote", "rows", "request", "took", "ms", "ok", "retry", "cache",
                               "hit", "miss", "user", "job", "done", "upload", "chunk", "checksum"};
  const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve(mib << 20);
  while (text.size() < (mib << 20)) {
    for (int w = 0; w < 8; ++w) {
      text += words[rng() % std::size(words)];
      text += ' ';
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016llx ", static_cast<unsigned long long>(rng()));
    text += buf;
    for (int k = 0; k < 24; ++k) text += b64[rng() % 64];
    text += '\n';
  }
  text.resize(mib << 20);
  std::ofstream(dir + "/out/capture.txt", std::ios::binary) << text;
  std::ofstream forms(dir + "/forms", std::ios::binary);
  const auto all = zv::execbroker::SecretFormsOf(Values());
  for (const auto& f : all.list()) forms << f.value << '\n';
  return 0;
}

int Scan(const std::string& dir) {
  const auto forms = zv::execbroker::SecretFormsOf(Values());
  const std::string capture = Slurp(dir + "/out/capture.txt");
  const std::string struck = zv::execbroker::StrikeForms(capture, forms);
  const zv::Status st = zv::execbroker::ScanSecretOutputs(dir + "/out", forms, 67108864);
  std::printf("struck %zu bytes to %zu; scan: %s\n", capture.size(), struck.size(), st ? st.Message().c_str() : "clean");
  return st ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 4) return Gen(argv[2], std::stoul(argv[3]));
  if (mode == "scan" && argc == 3) return Scan(argv[2]);
  std::fprintf(stderr, "usage: secretscan_driver gen DIR MIB | scan DIR\n");
  return 2;
}
