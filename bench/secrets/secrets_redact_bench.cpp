// Drives the secrets redactors over a file for bench/secrets-redact.sh.
//   forms <values>          prints the stream redactor's forms of the values, one a line
//   stream <values> <file>  the file through a stream redactor in 64 KiB writes
//   fingerprint <values> <file>  the file through a fingerprint redactor built
//                           from manifest rows of the values (under a fresh key)
// Values are read one a line. Both redactors print how many values they struck.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/io/writer.h"
#include "secrets/secrets/fingerprint.h"
#include "secrets/secrets/forms.h"
#include "secrets/secrets/manifestkey.h"
#include "secrets/secrets/redactor.h"

namespace {

std::vector<std::string> Lines(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Counts markers without keeping the output.
class CountingWriter : public zv::io::Writer {
 public:
  zv::Error Write(std::string_view s) override {
    for (size_t at = 0; (at = s.find("[redacted:secret:", at)) != std::string_view::npos; ++at) ++markers;
    return {};
  }
  long markers = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: zv_secrets_redact_bench forms|stream|fingerprint VALUES [FILE]\n";
    return 2;
  }
  std::string mode = argv[1];
  std::vector<std::string> values = Lines(argv[2]);
  std::map<std::string, std::string> named;
  for (size_t i = 0; i < values.size(); ++i) named["V" + std::to_string(i)] = values[i];
  if (mode == "forms") {
    for (const auto& v : values)
      for (const auto& f : zv::secrets::ReleasedForms(v)) std::cout << f << "\n";
    return 0;
  }
  if (argc < 4) return 2;
  int fd = open(argv[3], O_RDONLY);
  if (fd < 0) return 2;
  if (mode == "stream") {
    CountingWriter out;
    zv::secrets::StreamRedactor r(&out, named);
    std::string buf(1 << 16, '\0');
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;)
      if (r.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return 1;
    if (r.Flush()) return 1;
    std::cout << out.markers << "\n";
    return 0;
  }
  if (mode == "fingerprint") {
    std::string text;
    std::string buf(1 << 16, '\0');
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) text.append(buf.data(), static_cast<size_t>(n));
    auto key = zv::secrets::DeriveManifestKey(std::string(32, '\x5a'));
    std::vector<zv::secrets::RedactionFingerprint> rows;
    for (const auto& [name, v] : named)
      for (const auto& f : zv::secrets::ReleasedForms(v))
        rows.push_back({name, "", key->Mac(f), static_cast<int64_t>(f.size()),
                        zv::secrets::FormatPrefixTag(key->PrefixTag(f)), key});
    zv::secrets::FingerprintRedactor r(rows);
    std::cerr << "rows " << rows.size() << "\n";
    std::cout << r.Clusters(text).size() << "\n";
    return 0;
  }
  return 2;
}
