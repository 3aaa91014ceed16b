// The runtimes' behaviours, one entry per row of the runtime table, in the
// table's (id) order. A row whose runtime takes no part in a step still has
// its entry, with that hook left empty.
#include "adapters/agy/behaviour.h"
#include "adapters/claude_code/behaviour.h"
#include "adapters/codex/behaviour.h"
#include "adapters/cursor/behaviour.h"
#include "adapters/dsh/behaviour.h"
#include "adapters/framework/behaviour.h"
#include "adapters/grok/behaviour.h"
#include "adapters/omp/behaviour.h"
#include "adapters/opencode/behaviour.h"
#include "adapters/pi/behaviour.h"
#include "adapters/portable/behaviour.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::framework {

std::span<const BehaviourEntry> BuiltinBehaviours() {
  // One row a line, as in the runtime table.
  // clang-format off
  static constexpr BehaviourEntry kEntries[] = {
      {runtimeinfo::kAgy, agy::Behaviour},
      {runtimeinfo::kClaudeCode, claude_code::Behaviour},
      {runtimeinfo::kCodex, codex::Behaviour},
      {runtimeinfo::kCursor, cursor::Behaviour},
      {runtimeinfo::kDsh, dsh::Behaviour},
      {runtimeinfo::kGrok, grok::Behaviour},
      {runtimeinfo::kOmp, omp::Behaviour},
      {runtimeinfo::kOpenCode, opencode::Behaviour},
      {runtimeinfo::kPi, pi::Behaviour},
      {runtimeinfo::kPortable, portable::Behaviour},
  };
  // clang-format on
  return kEntries;
}

}  // namespace zv::framework
