#ifndef INTERNAL_PLATFORM_CONFINE_H_
#define INTERNAL_PLATFORM_CONFINE_H_

// Self-confinement: once a server has opened its listeners and built what it serves, it
// asks the kernel to refuse it every new file, address and program, with Landlock and a
// seccomp filter of the system calls a serving process makes.

#include <cstddef>
#include <cstdint>

#include "tessel/error.h"

namespace platform {

// Confinement says what Confine put in place.
struct Confinement {
  // LandlockABI is the Landlock ABI version whose restrictions apply, 0 when none do.
  int LandlockABI = 0;
  // Seccomp holds when the system-call filter is installed.
  bool Seccomp = false;
  // Missing says what could not be applied and why; it is empty when everything was.
  tessel::Error Missing;
};

// Confine confines the calling process for good. From its return on, opening or creating
// any file, binding or connecting a socket, making a socket, executing a program,
// starting a process other than a thread of this one, and signalling another process all
// fail with EPERM or EACCES, while descriptors already open are read, written, accepted
// on and closed as before, and threads can still be started. A call outside the filter's
// table fails with EPERM rather than ending the process, so a call the table misses shows
// up as a failed operation.
//
// Landlock restricts only the calling thread and the threads it starts afterwards, so
// Confine must be called before the process starts its second thread. It reads the local
// time zone first, since no file can be read afterwards. What the kernel does not offer
// is left out and named in Missing; nothing here fails a start.
Confinement Confine();

// confineKernel are the kernel entry points through which Confine learns what the kernel
// offers; a test replaces them to play a kernel without Landlock or without seccomp.
struct confineKernel {
  // landlockCreateRuleset is the landlock_create_ruleset system call.
  long (*landlockCreateRuleset)(const void* attr, std::size_t size, std::uint32_t flags);
  // seccompSetFilter is the seccomp system call's SECCOMP_SET_MODE_FILTER operation.
  long (*seccompSetFilter)(unsigned flags, const void* program);
};

// confineWith is Confine through kernel's entry points.
Confinement confineWith(const confineKernel& kernel);

// landlockABI is the highest Landlock ABI version the running kernel offers, or 0.
int landlockABI();

}  // namespace platform

#endif  // INTERNAL_PLATFORM_CONFINE_H_
