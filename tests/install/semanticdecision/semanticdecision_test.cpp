#include "install/semanticdecision/semanticdecision.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::semanticdecision {
namespace {

TEST(ValidBaseURL, Cases) {
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com/v1", true},
      {"HTTPS://api.example.com", true},
      {"http://localhost:8080/v1", true},
      {"http://127.0.0.1/", true},
      {"http://[::1]:9000", true},
      {"http://example.com", false},
      {"http://127.000.000.001/", false},
      {"https://user@example.com", false},
      {"https://example.com/?q=1", false},
      {"https://example.com/#f", false},
      {"https:///path", false},
      {" https://example.com", false},
      {"mailto:x", false},
      {"ftp://example.com", false},
      {"https://example.com:80a", false},
      {"", false},
      {"https://e.com/" + std::string(2100, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidBaseURL(c.url), c.ok) << c.url;
}

TEST(KnownProvider, ExactNames) {
  EXPECT_TRUE(KnownProvider("cloudflare"));
  EXPECT_FALSE(KnownProvider("Cloudflare"));
  EXPECT_FALSE(KnownProvider(""));
}

TEST(ProviderAcceptsModel, Catalogue) {
  struct Case {
    const char* provider;
    std::string model;
    bool ok;
  } cases[] = {
      {"cloudflare", "clef", true},
      {"cloudflare", "clef-flash", true},
      {"cloudflare", "clef-pro", false},
      {"cloudflare", "@cf/cloudflare/clef", false},
      {"openrouter", "vendor/model:free", true},
      {"redirezi", "r1.5", true},
      {"openai-compatible", "gpt-4o", true},
      {"openai-compatible", "-leading-hyphen", false},
      {"openrouter", "has space", false},
      {"openrouter", "", false},
      {"openrouter", std::string(128, 'm'), true},
      {"openrouter", std::string(129, 'm'), false},
      {"OpenRouter", "vendor/model", false},
      {"unknown", "model", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProviderAcceptsModel(c.provider, c.model), c.ok) << c.provider << " " << c.model;
}

}  // namespace
}  // namespace zv::semanticdecision
