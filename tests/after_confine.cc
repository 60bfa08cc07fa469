// after_confine is loaded into a party with LD_PRELOAD by the process tests
// of what a party reports when it fails once confined. Right after the
// party has loaded its system-call filter, it does what AFTER_CONFINE says:
//
//   refuse  make a system call that the filter refuses (getppid)
//   abort   abort, as an internal failure does
//
// Without AFTER_CONFINE it changes nothing.
#include <dlfcn.h>
#include <errno.h>
#include <seccomp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int seccomp_load(const scmp_filter_ctx ctx) {
  using Load = int (*)(const scmp_filter_ctx);
  // Found before the filter is loaded: dlsym may open files.
  static const Load real = reinterpret_cast<Load>(dlsym(RTLD_NEXT, "seccomp_load"));
  if (real == nullptr) {
    return -ENOSYS;
  }
  const int rc = real(ctx);
  const char* what = getenv("AFTER_CONFINE");
  if (rc == 0 && what != nullptr) {
    if (strcmp(what, "refuse") == 0) {
      syscall(SYS_getppid);
    } else if (strcmp(what, "abort") == 0) {
      abort();
    }
  }
  return rc;
}
