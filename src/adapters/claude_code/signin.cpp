#include "adapters/claude_code/signin.h"

#include "adapters/framework/signin.h"
#include "base/json/json.h"
#include "base/strutil/strutil.h"

namespace zv::claude_code {

std::string ParseSignInState(std::string_view output) {
  Result<json::Value> doc = json::Decode(strutil::TrimSpace(output));
  if (doc.ok() && doc->is_object()) {
    bool any = false, yes = false;
    for (const char* key : {"loggedIn", "logged_in", "authenticated"}) {
      const json::Value* v = doc->as_object().Find(key);
      if (!v || v->is_null() || !v->is_bool()) continue;
      any = true;
      yes = yes || v->as_bool();
    }
    if (!any) return "unknown";
    return yes ? "authenticated" : "logged_out";
  }
  return framework::SignInTextState(output);
}

}  // namespace zv::claude_code
