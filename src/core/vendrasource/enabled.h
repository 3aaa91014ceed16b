// Whether the Vendra registry source is on for this run.
#pragma once

namespace zv::vendrasource {

// The vendra preview feature's explicit setting (the environment, or the
// preference unless a store rollback holds it), else on once the committed
// skill store mode covers the working directory's scope.
bool Enabled();

}  // namespace zv::vendrasource
