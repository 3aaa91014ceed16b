// The process's CPU times, from the system's own process-time service.
#include "core/effectiveness/overhead.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

namespace zv::effectiveness {

// Reads the user and kernel CPU time used so far by the whole process, in whole microseconds, and
// returns the default CPUTimes when the system call fails.
CPUTimes ProcessCPU() {
  CPUTimes t;
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return t;
  auto micros = [](const FILETIME& f) {
    // The two 32-bit halves form one tick count; 25,000,000 ticks of 100 ns divided by 10 give
    // 2,500,000 microseconds.
    uint64_t ticks = (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    return static_cast<int64_t>(ticks / 10);  // 100 ns units
  };
  t.UserMicros = micros(user);
  t.SystemMicros = micros(kernel);
#else
  struct rusage ru {};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return t;
  auto micros = [](const struct timeval& tv) {
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + static_cast<int64_t>(tv.tv_usec);
  };
  t.UserMicros = micros(ru.ru_utime);
  t.SystemMicros = micros(ru.ru_stime);
#endif
  return t;
}

}  // namespace zv::effectiveness
