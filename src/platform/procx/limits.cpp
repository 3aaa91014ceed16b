/*
 * Lifts the soft limit on open files to the hard one and returns it, or -1 when it is unreadable
 * or unlimited.
 */
#include "platform/procx/limits.h"

#include <sys/resource.h>

namespace zv::procx {

long RaiseOpenFileLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur < lim.rlim_max) {
    struct rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(lim.rlim_cur);
}

}  // namespace zv::procx
