/*
 * Derives a sign-in state from a command's lower-cased output by phrase search.
 */
#include "adapters/framework/signin.h"

#include "base/strutil/strutil.h"

namespace zv::framework {

std::string SignInTextState(std::string_view output) {
  std::string lower = strutil::ToLower(output);
  // Negatives go first, since "not logged in" contains "logged in" and "unauthenticated" contains
  // "authenticated".
  for (const char* out : {"not logged in", "logged out", "not authenticated", "unauthenticated"})
    if (strutil::Contains(lower, out)) return "logged_out";
  if (strutil::Contains(lower, "authenticated") || strutil::Contains(lower, "logged in"))
    return "authenticated";
  return "unknown";
}

}  // namespace zv::framework
