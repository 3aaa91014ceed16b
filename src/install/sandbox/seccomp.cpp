// The container backend's own seccomp profile: an allow-list where every
// call no rule names fails with EPERM. It is generated per run, so that a
// run without subprocesses can make threads but never a second process.
#include "base/json/json.h"
#include "install/sandbox/internal.h"

namespace zv::sandbox {

namespace {

// These calls are allowed whatever their arguments. The ones that are allowed only under a
// condition (clone, socket, socketpair, personality) and the one that is refused with its own
// errno (clone3) must stay out of this list, because a plain allow here would bypass the rule
// ContainerSeccompProfile adds for them. The same goes for fork and vfork, which depend on the
// run. execve stays allowed even in a run without subprocesses: it replaces the calling process
// and does not add one.
constexpr const char* kBaseSyscalls[] = {
    "accept", "accept4", "access", "alarm", "bind", "brk", "cachestat", "capget", "capset",
    "chdir", "chmod", "chown", "clock_getres", "clock_gettime", "clock_nanosleep", "close",
    "close_range", "connect", "copy_file_range", "creat", "dup", "dup2", "dup3", "epoll_create",
    "epoll_create1", "epoll_ctl", "epoll_pwait", "epoll_pwait2", "epoll_wait", "eventfd",
    "eventfd2", "execve", "execveat", "exit", "exit_group", "faccessat", "faccessat2",
    "fadvise64", "fallocate", "fchdir", "fchmod", "fchmodat", "fchmodat2", "fchown", "fchownat",
    "fcntl", "fdatasync", "fgetxattr", "flistxattr", "flock", "fremovexattr", "fsetxattr",
    "fstat", "fstatfs", "fsync", "ftruncate", "futex", "futex_requeue", "futex_wait",
    "futex_waitv", "futex_wake", "futimesat", "getcpu", "getcwd", "getdents", "getdents64",
    "getegid", "geteuid", "getgid", "getgroups", "getitimer", "getpeername", "getpgid",
    "getpgrp", "getpid", "getppid", "getpriority", "getrandom", "getresgid", "getresuid",
    "getrlimit", "get_robust_list", "getrusage", "getsid", "getsockname", "getsockopt", "gettid",
    "gettimeofday", "getuid", "getxattr", "inotify_add_watch", "inotify_init", "inotify_init1",
    "inotify_rm_watch", "io_cancel", "ioctl", "io_destroy", "io_getevents", "io_pgetevents",
    "ioprio_get", "ioprio_set", "io_setup", "io_submit", "kill", "landlock_add_rule",
    "landlock_create_ruleset", "landlock_restrict_self", "lchown", "lgetxattr", "link", "linkat",
    "listen", "listxattr", "llistxattr", "lremovexattr", "lseek", "lsetxattr", "lstat",
    "madvise", "map_shadow_stack", "membarrier", "memfd_create", "mincore", "mkdir", "mkdirat",
    "mknod", "mknodat", "mlock", "mlock2", "mlockall", "mmap", "mprotect", "mq_getsetattr",
    "mq_notify", "mq_open", "mq_timedreceive", "mq_timedsend", "mq_unlink", "mremap", "msgctl",
    "msgget", "msgrcv", "msgsnd", "msync", "munlock", "munlockall", "munmap", "nanosleep",
    "newfstatat", "open", "openat", "openat2", "pause", "pidfd_open", "pidfd_send_signal",
    "pipe", "pipe2", "pkey_alloc", "pkey_free", "pkey_mprotect", "poll", "ppoll", "prctl",
    "pread64", "preadv", "preadv2", "prlimit64", "pselect6", "pwrite64", "pwritev", "pwritev2",
    "read", "readahead", "readlink", "readlinkat", "readv", "recvfrom", "recvmmsg", "recvmsg",
    "remap_file_pages", "removexattr", "rename", "renameat", "renameat2", "restart_syscall",
    "rmdir", "rseq", "rt_sigaction", "rt_sigpending", "rt_sigprocmask", "rt_sigqueueinfo",
    "rt_sigreturn", "rt_sigsuspend", "rt_sigtimedwait", "rt_tgsigqueueinfo",
    "sched_getaffinity", "sched_getattr", "sched_getparam", "sched_get_priority_max",
    "sched_get_priority_min", "sched_getscheduler", "sched_rr_get_interval",
    "sched_setaffinity", "sched_setattr", "sched_setparam", "sched_setscheduler", "sched_yield",
    "seccomp", "select", "semctl", "semget", "semop", "semtimedop", "sendfile", "sendmmsg",
    "sendmsg", "sendto", "setfsgid", "setfsuid", "setgid", "setgroups", "setitimer", "setpgid",
    "setpriority", "setregid", "setresgid", "setresuid", "setreuid", "setrlimit",
    "set_robust_list", "setsid", "setsockopt", "set_tid_address", "setuid", "setxattr", "shmat",
    "shmctl", "shmdt", "shmget", "shutdown", "sigaltstack", "signalfd", "signalfd4", "splice",
    "stat", "statfs", "statx", "symlink", "symlinkat", "sync", "sync_file_range", "syncfs",
    "sysinfo", "tee", "tgkill", "time", "timer_create", "timer_delete", "timer_getoverrun",
    "timer_gettime", "timer_settime", "timerfd_create", "timerfd_gettime", "timerfd_settime",
    "times", "tkill", "truncate", "umask", "uname", "unlink", "unlinkat", "utime", "utimensat",
    "utimes", "vmsplice", "wait4", "waitid", "write", "writev"};

// What differs between processor architectures: arch is the spelling EngineInfo.Arch uses, scmp
// the libseccomp constant written to the profile, extra the calls allowed on top of kBaseSyscalls.
// has_fork is false where the kernel has no fork or vfork call, as on arm64, where processes are
// made through clone alone.
struct ArchFacts {
  const char* arch;
  const char* scmp;
  std::vector<const char*> extra;
  bool has_fork;
};

// Matches the exact spelling, so "x86_64" is not found although "amd64" is. The pointer leads into
// a static table and stays valid for the life of the program; nullptr means no profile can be
// built.
const ArchFacts* FindArch(std::string_view arch) {
  static const ArchFacts kArchs[] = {
      {"amd64", "SCMP_ARCH_X86_64", {"arch_prctl"}, true},
      {"arm64", "SCMP_ARCH_AARCH64", {}, false},
  };
  for (const ArchFacts& a : kArchs) {
    if (arch == a.arch) return &a;
  }
  return nullptr;
}

// Builds the args list of a rule, holding a single condition on the call's first argument. With
// SCMP_CMP_MASKED_EQ, value is the mask and value_two is what the masked argument must equal; with
// SCMP_CMP_EQ, value is compared directly and value_two plays no part.
json::Value Arg0(const char* op, uint64_t value, uint64_t value_two) {
  json::Object a;
  a.Set("index", 0);
  a.Set("value", static_cast<unsigned long long>(value));
  a.Set("valueTwo", static_cast<unsigned long long>(value_two));
  a.Set("op", op);
  return json::Value(json::Array{json::Value(std::move(a))});
}

// A null args leaves the member out, and the rule then matches the calls whatever their arguments.
// errnoRet is likewise written only when it is not 0, so allow rules carry none.
json::Value Rule(json::Array names, const char* action, unsigned errno_ret = 0,
                 json::Value args = json::Value()) {
  json::Object r;
  r.Set("names", json::Value(std::move(names)));
  r.Set("action", action);
  if (errno_ret != 0) r.Set("errnoRet", errno_ret);
  if (!args.is_null()) r.Set("args", std::move(args));
  return json::Value(std::move(r));
}

// Allows name only when its first argument equals eq. Several such rules for one name are
// alternatives, which is how socket and personality accept a short list of values.
json::Value One(const char* name, uint64_t eq) {
  return Rule(json::Array{json::Value(name)}, "SCMP_ACT_ALLOW", 0, Arg0("SCMP_CMP_EQ", eq, 0));
}

}  // namespace

// An unknown architecture is no error here, unlike in ContainerSeccompProfile, so the caller has
// to check the answer.
std::string SeccompArch(std::string_view arch) {
  const ArchFacts* a = FindArch(arch);
  return a ? a->scmp : "";
}

// Collects the unconditional names first, then adds the conditional rules, and returns the whole
// profile as JSON text. An architecture missing from the table is refused instead of getting a
// profile that names the wrong one.
zv::Result<std::string> ContainerSeccompProfile(std::string_view arch, bool subprocess) {
  const ArchFacts* a = FindArch(arch);
  if (a == nullptr)
    return Errorf("{}: no seccomp profile for {}", ErrIsolationUnavailable(), arch);
  json::Array allow;
  for (const char* n : kBaseSyscalls) allow.push_back(json::Value(n));
  for (const char* n : a->extra) allow.push_back(json::Value(n));
  // Without these names a fork call falls to the default action, so a run without subprocesses
  // gets EPERM from it. On arm64 the clone rule alone decides.
  if (subprocess && a->has_fork) {
    allow.push_back(json::Value("fork"));
    allow.push_back(json::Value("vfork"));
  }
  // No new namespace of any kind; without subprocesses CLONE_THREAD must be
  // set too, so threads can be made and processes cannot.
  constexpr uint64_t kNamespaces = 0x7E020000;
  // Without subprocesses the mask is 0x7E030000 and the masked flags must equal 0x10000. Typical
  // thread flags of 0x3D0F00 give 0x10000 and pass; fork-like flags of 0x1200011 give 0 and fail.
  // With subprocesses the mask is 0x7E020000, where 0x1200011 gives 0, as required.
  constexpr uint64_t kThread = 0x10000;
  json::Array rules;
  rules.push_back(Rule(std::move(allow), "SCMP_ACT_ALLOW"));
  // The flags of clone are its first argument, so a filter can test them. clone3 passes its flags
  // in a structure behind a pointer, which a seccomp filter cannot read, and so it cannot have a
  // similar rule.
  rules.push_back(Rule(json::Array{json::Value("clone")}, "SCMP_ACT_ALLOW", 0,
                       subprocess ? Arg0("SCMP_CMP_MASKED_EQ", kNamespaces, 0)
                                  : Arg0("SCMP_CMP_MASKED_EQ", kNamespaces | kThread, kThread)));
  // ENOSYS makes a C library fall back to clone, where the mask applies.
  rules.push_back(Rule(json::Array{json::Value("clone3")}, "SCMP_ACT_ERRNO", 38));
  rules.push_back(One("socketpair", 1));
  // The first argument is the address family; a family outside these four fails with EPERM.
  for (uint64_t domain : {1, 2, 10, 16}) rules.push_back(One("socket", domain));
  // The comparison is for the whole value, not for single bits, so any other combination of flags
  // is refused.
  for (uint64_t persona : {0ull, 8ull, 131072ull, 131080ull, 4294967295ull})
    rules.push_back(One("personality", persona));
  json::Object doc;
  doc.Set("defaultAction", "SCMP_ACT_ERRNO");
  // Errno 1 is EPERM. It also answers a call that is named in a rule but fails its condition, such
  // as a clone that asks for a new namespace.
  doc.Set("defaultErrnoRet", 1);
  doc.Set("architectures", json::Value(json::Array{json::Value(a->scmp)}));
  doc.Set("syscalls", json::Value(std::move(rules)));
  return json::Encode(json::Value(std::move(doc)));
}

}  // namespace zv::sandbox
