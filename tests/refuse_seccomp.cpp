// A system that refuses seccomp filters: runs a program (argv[1], with the
// rest of the arguments) under a filter of its own that refuses seccomp(2)
// and prctl(PR_SET_SECCOMP) with EPERM, as a container runtime may.
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: refuse_seccomp PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (!filter || seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(seccomp), 0) != 0 ||
      seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(prctl), 1,
                       SCMP_A0(SCMP_CMP_EQ, PR_SET_SECCOMP)) != 0 ||
      seccomp_load(filter) != 0) {
    std::perror("refuse_seccomp: cannot install its filter");
    return 125;
  }
  seccomp_release(filter);
  execv(argv[1], argv + 1);
  std::perror("refuse_seccomp: cannot run the program");
  return 127;
}
