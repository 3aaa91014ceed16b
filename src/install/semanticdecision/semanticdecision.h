// What the settings layer checks of semantic-decision provider settings
// before it stores them: the provider names, their models and the base
// address.
#pragma once

#include <string>
#include <string_view>

namespace zv::semanticdecision {

// redirezi, openai-compatible, cloudflare or openrouter (exact names).
bool KnownProvider(std::string_view provider);

// Whether the provider can serve the model: cloudflare only its own
// catalogue ("clef", "clef-flash"); redirezi, openrouter and
// openai-compatible any id of 1 to 128 characters from letters, digits and
// "._:/-" that starts with a letter or digit; nothing for any other provider.
bool ProviderAcceptsModel(std::string_view provider, std::string_view model);

// An https address (or http to localhost, ::1 or a 127.x.y.z address) with a
// host and nothing that could smuggle credentials or extra parts: no user
// information, query, fragment, white space, and at most 2048 bytes.
bool ValidBaseURL(std::string_view url);

// An acceptable base address without its trailing "/" characters; empty
// for one ValidBaseURL refuses.
std::string NormalizeBaseURL(std::string_view url);

}  // namespace zv::semanticdecision
