#include "internal/platform/confine.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "internal/platform/text.h"

#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#endif
#ifndef __NR_landlock_restrict_self
#define __NR_landlock_restrict_self 446
#endif

namespace platform {
namespace {

using tessel::Error;

// The Landlock interface, written out here because a C library's headers may predate the
// kernel's: the ruleset's attributes and the rights each ABI version added. Each version
// only adds, and a ruleset may handle only the rights its kernel knows.
struct landlockRulesetAttr {
  std::uint64_t handledAccessFS;
  std::uint64_t handledAccessNet;  // ABI 4 on
  std::uint64_t scoped;            // ABI 6 on
};
constexpr std::uint32_t landlockCreateRulesetVersion = 1U << 0;
constexpr std::uint64_t landlockNetBindTCP = 1ULL << 0;
constexpr std::uint64_t landlockNetConnectTCP = 1ULL << 1;
constexpr std::uint64_t landlockScopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t landlockScopeSignal = 1ULL << 1;

// landlockFSRights is every filesystem right ABI version abi knows: execute to make_sym
// from version 1, refer from 2, truncate from 3, ioctl on devices from 5.
std::uint64_t landlockFSRights(int abi) {
  int last = 12;
  if (abi >= 2) last = 13;
  if (abi >= 3) last = 14;
  if (abi >= 5) last = 15;
  return (1ULL << (last + 1)) - 1;
}

long landlockCreateRuleset(const void* attr, std::size_t size, std::uint32_t flags) {
  return ::syscall(__NR_landlock_create_ruleset, attr, size, flags);
}

long seccompSetFilter(unsigned flags, const void* program) {
  return ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, flags, program);
}

// restrictLandlock hands no right of any kind the kernel knows to this thread and those it
// starts: no file may be opened, made, removed or executed, no TCP port bound or
// connected to, no abstract Unix socket of another domain reached and no process
// outside it signalled. It returns the ABI version applied.
std::expected<int, Error> restrictLandlock(const confineKernel& kernel) {
  const long abi = kernel.landlockCreateRuleset(nullptr, 0, landlockCreateRulesetVersion);
  if (abi <= 0) return std::unexpected(sysError("not offered by this kernel", errno));
  const int version = static_cast<int>(abi);
  landlockRulesetAttr attr{};
  attr.handledAccessFS = landlockFSRights(version);
  if (version >= 4) attr.handledAccessNet = landlockNetBindTCP | landlockNetConnectTCP;
  if (version >= 6) attr.scoped = landlockScopeAbstractUnixSocket | landlockScopeSignal;
  const long fd = kernel.landlockCreateRuleset(&attr, sizeof attr, 0);
  if (fd < 0) return std::unexpected(sysError("create ruleset", errno));
  const long restricted = ::syscall(__NR_landlock_restrict_self, fd, 0U);
  const int restrictErrno = errno;
  ::close(static_cast<int>(fd));
  if (restricted != 0) {
    errno = restrictErrno;
    return std::unexpected(sysError("restrict", errno));
  }
  return version;
}

// check is what the filter tests of a call's arguments before it lets the call through.
enum class check {
  none,
  thread,       // clone: only a thread of this process (CLONE_THREAD set)
  ownProcess,   // tgkill: only a thread of this process (first argument this process)
  noExec,       // mmap, mprotect: no executable memory (PROT_EXEC clear)
  readLimits,   // prlimit64: only reading this process's limits (no pid, no new limit)
  unavailable,  // clone3: answered ENOSYS, so the C library falls back to clone
};

struct allowedCall {
  int nr;
  check args;
};

// allowedCalls are the system calls a serving process makes, each with what makes it,
// those of the request path first. Every other call fails with EPERM.
constexpr allowedCall allowedCalls[] = {
// The event loops, all made before confinement: readiness, and deadlines through the
// wait's time-out.
#ifdef __NR_epoll_wait
    {__NR_epoll_wait, check::none},  // a loop's wait for ready sockets and its deadline
#endif
    {__NR_epoll_pwait, check::none},  // the same, where the C library waits so
#ifdef __NR_epoll_pwait2
    {__NR_epoll_pwait2, check::none},  // the same, with a deadline finer than a millisecond
#endif
    {__NR_epoll_ctl, check::none},  // registering an accepted connection, once
#ifdef __NR_poll
    {__NR_poll, check::none},  // run's wait for a signal; the log's wait for room at exit
#endif
    {__NR_ppoll, check::none},  // the same, where the C library waits so
    // Connections.
    {__NR_recvfrom, check::none},  // reading a request
    {__NR_sendmsg, check::none},   // an answer's head, date and body in one call
    {__NR_sendto, check::none},    // the readiness datagram, on a socket connected at start
    {__NR_sendfile, check::none},  // a large body from its sealed file
    {__NR_accept4, check::none},   // a new connection on a listener opened at start, which
                                   // hands it its options: nothing is set per connection
    {__NR_shutdown, check::none},  // ending a connection's sending half
    {__NR_close, check::none},     // a connection, a listener, a loop at shutdown
    // Descriptors opened at start.
    {__NR_read, check::none},        // the shutdown signals, the loops' wake-ups
    {__NR_write, check::none},       // log lines, wake-ups
    {__NR_pread64, check::none},     // the process's figures, from a /proc file opened at start
    {__NR_lseek, check::none},       // rewinding such a file
    {__NR_getdents64, check::none},  // counting open descriptors in /proc/self/fd
    // Threads.
    {__NR_futex, check::none},              // locks, condition variables, joins
    {__NR_clone, check::thread},            // a thread of this process, never a process
    {__NR_clone3, check::unavailable},      // its flags out of reach of the filter
    {__NR_set_robust_list, check::none},    // a new thread's set-up
    {__NR_rseq, check::none},               // the same
    {__NR_sched_getaffinity, check::none},  // the CPUs the process may run on
    {__NR_sched_yield, check::none},        // a spinning lock's back-off
    {__NR_exit, check::none},               // a thread's end
    {__NR_exit_group, check::none},         // the process's end
    {__NR_restart_syscall, check::none},    // a wait interrupted by a stop
    // Memory.
    {__NR_mmap, check::noExec},      // large blocks, arenas and thread stacks
    {__NR_mprotect, check::noExec},  // growing an arena; a stack's guard page
    {__NR_munmap, check::none},      // giving them back
    {__NR_mremap, check::none},      // growing a large block
    {__NR_madvise, check::none},     // freeing pages of an arena or a finished thread's stack
    {__NR_brk, check::none},         // the main arena
    // Signals.
    {__NR_rt_sigprocmask, check::none},  // keeping SIGINT and SIGTERM blocked in every thread
    {__NR_rt_sigaction, check::none},    // abort restoring SIGABRT's default
    {__NR_rt_sigreturn, check::none},    // the return from a handler
    {__NR_sigaltstack, check::none},     // a thread's signal stack
    {__NR_tgkill, check::ownProcess},    // abort signalling its own thread
    {__NR_getpid, check::none},          // the same
    {__NR_gettid, check::none},          // the same
    // Time and the process's own figures.
    {__NR_clock_gettime, check::none},    // the clock, where it is not read in user space
    {__NR_clock_getres, check::none},     // the same
    {__NR_gettimeofday, check::none},     // the same
    {__NR_clock_nanosleep, check::none},  // a library's sleep (none on the serving path), so
    {__NR_nanosleep, check::none},        // that a back-off never turns into a busy loop
    {__NR_getrandom, check::none},        // the C and C++ libraries' randomness
    {__NR_getrusage, check::none},        // the process's CPU time, for the metrics
    {__NR_prlimit64, check::readLimits},  // its descriptor limit, for the metrics
#ifdef __NR_getrlimit
    {__NR_getrlimit, check::none},  // the same
#endif
};

#if defined(__x86_64__)
constexpr std::uint32_t auditArch = AUDIT_ARCH_X86_64;
// x32 calls share the architecture's number and are told apart by this bit.
constexpr std::uint32_t x32Bit = 0x40000000;
#elif defined(__aarch64__)
constexpr std::uint32_t auditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t auditArch = 0;
#endif

// argLow is the offset of the low 32 bits of argument i in seccomp_data.
constexpr std::uint32_t argLow(int i) {
  const std::uint32_t at = offsetof(seccomp_data, args) + 8 * static_cast<std::uint32_t>(i);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return at + 4;
#else
  return at;
#endif
}
constexpr std::uint32_t argHigh(int i) { return argLow(i) ^ 4; }

sock_filter stmt(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
  return BPF_JUMP(code, k, jt, jf);
}
sock_filter load(std::uint32_t offset) { return stmt(BPF_LD | BPF_W | BPF_ABS, offset); }
sock_filter allow() { return stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW); }
sock_filter fail(int e) {
  return stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(e) & 0xffff));
}

// argumentTest is the body of a call's entry: the tests of its arguments, ending in a
// return on every path.
std::vector<sock_filter> argumentTest(check args, std::uint32_t pid) {
  switch (args) {
    case check::none:
      return {allow()};
    case check::thread:
      return {load(argLow(0)), jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1), allow(),
              fail(EPERM)};
    case check::ownProcess:
      return {load(argLow(0)), jump(BPF_JMP | BPF_JEQ | BPF_K, pid, 0, 1), allow(), fail(EPERM)};
    case check::noExec:
      return {load(argLow(2)), jump(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 0, 1), fail(EPERM),
              allow()};
    case check::readLimits:
      return {load(argLow(0)),  jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 5),
              load(argLow(2)),  jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
              load(argHigh(2)), jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
              allow(),          fail(EPERM)};
    case check::unavailable:
      return {fail(ENOSYS)};
  }
  return {fail(EPERM)};
}

// filterProgram is the seccomp filter of allowedCalls for process pid: a call of another
// architecture's convention fails, each allowed call is tested in turn, and whatever
// reaches the end fails with EPERM.
std::vector<sock_filter> filterProgram(std::uint32_t pid) {
  std::vector<sock_filter> p = {
      load(offsetof(seccomp_data, arch)),
      jump(BPF_JMP | BPF_JEQ | BPF_K, auditArch, 1, 0),
      fail(EPERM),
      load(offsetof(seccomp_data, nr)),
  };
#if defined(__x86_64__)
  p.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, x32Bit, 0, 1));
  p.push_back(fail(EPERM));
#endif
  for (const allowedCall& c : allowedCalls) {
    const std::vector<sock_filter> body = argumentTest(c.args, pid);
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(c.nr), 0,
                     static_cast<std::uint8_t>(body.size())));
    p.insert(p.end(), body.begin(), body.end());
  }
  p.push_back(fail(EPERM));
  return p;
}

// installFilter installs the filter on every thread of the process.
Error installFilter(const confineKernel& kernel) {
  if (auditArch == 0) return Error::New("no filter for this architecture");
  std::vector<sock_filter> program = filterProgram(static_cast<std::uint32_t>(::getpid()));
  const sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  const long installed = kernel.seccompSetFilter(SECCOMP_FILTER_FLAG_TSYNC, &prog);
  if (installed > 0) {
    return Error::New("install filter: thread " + std::to_string(installed) +
                      " has a filter that is not this process's");
  }
  if (installed != 0) return sysError("install filter", errno);
  return {};
}

}  // namespace

int landlockABI() {
  const long abi = landlockCreateRuleset(nullptr, 0, landlockCreateRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

Confinement confineWith(const confineKernel& kernel) {
  Confinement c;
  // The C library reads the zone's file the first time it is asked for local time.
  ::tzset();
  // Landlock and seccomp both need it from a process without privileges, and it keeps
  // any program started by a thread that escaped the filter from gaining any.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    c.Missing = Error::Wrap("landlock and seccomp", sysError("no new privileges", errno));
    return c;
  }
  std::string missing;
  if (const std::expected<int, Error> abi = restrictLandlock(kernel)) {
    c.LandlockABI = *abi;
  } else {
    missing = "landlock: " + std::string(abi.error().Message());
  }
  if (Error err = installFilter(kernel)) {
    missing += missing.empty() ? "" : "; ";
    missing += "seccomp: " + std::string(err.Message());
  } else {
    c.Seccomp = true;
  }
  if (!missing.empty()) c.Missing = Error::New(missing);
  return c;
}

Confinement Confine() { return confineWith({landlockCreateRuleset, seccompSetFilter}); }

}  // namespace platform
