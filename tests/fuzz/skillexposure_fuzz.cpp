// SKILL.md exposure and the front matter reading of the overlay findings.
// Whatever the text: nothing crashes; the exposure is one of the three
// values; a warning leaves every text empty; a reading the exposure reader
// doubts is never readable; two readings of one text raise no finding.
#include <string_view>

#include "core/skilloverlay/surface.h"
#include "core/skillroute/skilldoc.h"
#include "fuzz_entry.h"

ZV_FUZZ_TARGET(skillexposure) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  zv::skillroute::SkillDoc doc = zv::skillroute::ParseSkillMarkdown(in);
  ZV_FUZZ_CHECK(zv::skillroute::ExposureValid(doc.Exposure));
  if (doc.ExposureWarning)
    ZV_FUZZ_CHECK(doc.Name.empty() && doc.Description.empty() && doc.WhenToUse.empty());
  zv::skilloverlay::FrontmatterReading r = zv::skilloverlay::ReadFrontmatter(in);
  ZV_FUZZ_CHECK(r.exposure == doc.Exposure);
  if (doc.ExposureWarning) ZV_FUZZ_CHECK(!r.readable);
  if (r.readable) ZV_FUZZ_CHECK(zv::skilloverlay::FrontmatterFindings(r, r).empty());
  return 0;
}
