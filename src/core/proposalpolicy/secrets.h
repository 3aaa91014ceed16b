// The secret rules of the proposal policy's content section: whether a text
// a proposal introduces holds something shaped like a credential. A match
// names its rule only; the matched text is never returned or kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::proposalpolicy {

inline constexpr std::string_view kRuleAssignment = "secret-assignment";
inline constexpr std::string_view kRuleBearer = "secret-bearer";
inline constexpr std::string_view kRuleDotenv = "secret-dotenv";
inline constexpr std::string_view kRuleJWT = "secret-jwt";
inline constexpr std::string_view kRulePassword = "secret-password";
inline constexpr std::string_view kRulePrivateKey = "secret-private-key";
inline constexpr std::string_view kRuleURLCredentials = "secret-url-credentials";

// The names of the rules that match anywhere in text, each once, in
// ascending byte order.
std::vector<std::string> GenericSecrets(std::string_view text);

// kRulePassword when text holds a password written as an indented YAML
// block that earlier (when given) does not hold as the same text; else "".
std::string MultilinePasswordRule(std::optional<std::string_view> earlier, std::string_view text);

}  // namespace zv::proposalpolicy
