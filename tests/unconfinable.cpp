// unconfinable runs a program as a kernel without Landlock and without seccomp filters
// would: the calls that create a Landlock ruleset and that install a filter fail with
// ENOSYS, as where the kernel lacks them, and every other call behaves as usual.
//
//   unconfinable PROGRAM [ARG...]

#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#endif

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: unconfinable PROGRAM [ARG...]\n");
    return 2;
  }
  constexpr unsigned enosys = SECCOMP_RET_ERRNO | ENOSYS;
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_landlock_create_ruleset, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_seccomp, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, enosys),
  };
  const sock_fprog prog{sizeof program / sizeof program[0], program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
    std::perror("unconfinable: install filter");
    return 1;
  }
  ::execv(argv[1], argv + 1);
  std::perror("unconfinable: exec");
  return 1;
}
