// What a person may be shown of a text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/diagnostics/redact.h"

namespace zv::diagnostics {
namespace {

TEST(RedactDisclosed, MasksCredentialsAndURLQueries) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"GET https://api.example.com/v1/items?token=abc&x=1 failed",
       "GET https://api.example.com/v1/items?[redacted] failed"},
      {"see \"http://h/p?q=1\" and 'https://h/?a'",
       "see \"http://h/p?[redacted]\" and 'https://h/?[redacted]'"},
      {"https://h/path? nothing after", "https://h/path? nothing after"},
      {"no url?query here", "no url?query here"},
      {"two http://a/?x http://b/?y", "two http://a/?[redacted] http://b/?[redacted]"},
      {"retry with token=abcdefghijklmnop", "retry with token=[redacted]"},
      {"user@example.com /home/dev/file", "user@example.com /home/dev/file"},
      {"[redacted:secret:GITHUB_TOKEN] stays", "[redacted:secret:GITHUB_TOKEN] stays"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactDisclosed(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zv::diagnostics
