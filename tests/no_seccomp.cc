// no_seccomp runs a program under a system-call filter that lets it install
// no filter of its own: seccomp(2) and prctl(PR_SET_SECCOMP, ...) fail with
// EACCES, and every other call is allowed. A container runtime or a service
// manager may start a party this way; the process tests use it to see how a
// party that cannot confine itself stops.
//
//   no_seccomp PROGRAM [ARG]...
//
// It exits with status 125 when it cannot install its own filter, and 127
// when the program cannot be run.
#include <errno.h>
#include <seccomp.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

int fail(const char* what, int errnum) {
  fprintf(stderr, "no_seccomp: %s: %s\n", what, strerror(errnum));
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: no_seccomp PROGRAM [ARG]...\n");
    return 125;
  }
  // Without it, only a privileged process may load a filter.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return fail("set no-new-privileges", errno);
  }
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) {
    return fail("seccomp_init", ENOMEM);
  }
  int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(seccomp), 0);
  if (rc == 0) {
    rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(prctl), 1,
                          SCMP_A0(SCMP_CMP_EQ, PR_SET_SECCOMP));
  }
  if (rc != 0) {
    seccomp_release(ctx);
    return fail("seccomp_rule_add", -rc);
  }
  rc = seccomp_load(ctx);
  seccomp_release(ctx);
  if (rc != 0) {
    return fail("seccomp_load", -rc);
  }
  execvp(argv[1], argv + 1);
  fprintf(stderr, "no_seccomp: %s: %s\n", argv[1], strerror(errno));
  return 127;
}
