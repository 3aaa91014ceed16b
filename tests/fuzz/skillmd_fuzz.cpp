// SKILL.md front matter and skill.yaml. The reader may refuse anything but
// must never crash; the front matter it finds is a piece of the file (CRLF
// read as LF); a
// strict read that succeeds reads leniently to the same record.
#include <string>
#include <string_view>

#include "fuzz_entry.h"
#include "base/strutil/strutil.h"
#include "core/skillloader/parser.h"

namespace sl = zv::skillloader;

namespace {

class Quiet : public sl::Logger {
 public:
  void Warn(std::string_view, const std::vector<std::pair<std::string, std::string>>&) override {}
};

}  // namespace

ZV_FUZZ_TARGET(skillmd) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Quiet quiet;
  auto [front, found] = sl::ExtractMarkdownFrontmatter(text);
  ZV_FUZZ_CHECK(found || front.empty());
  // Line ends are read as line feeds.
  if (found) ZV_FUZZ_CHECK(zv::strutil::ReplaceAll(text, "\r\n", "\n").find(front) != std::string::npos);
  auto md = sl::ParseMarkdownFrontmatter(text, "skills/x/SKILL.md", &quiet);
  if (md.ok()) ZV_FUZZ_CHECK(md->Path == "skills/x/SKILL.md");

  auto strict = sl::parse(text, "skill.yaml", &quiet, true);
  if (strict.ok()) {
    auto lenient = sl::parse(text, "skill.yaml", &quiet, false);
    ZV_FUZZ_CHECK(lenient.ok());
    ZV_FUZZ_CHECK(lenient->Name == strict->Name && lenient->Version == strict->Version &&
                  lenient->Description == strict->Description);
  }
  return 0;
}
