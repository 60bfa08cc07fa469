#include "internal/sandbox/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/prctl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <ctime>
#include <string>

#ifndef BOB_NO_SECCOMP
#include <seccomp.h>
#endif

#include "internal/mu/text.h"

namespace sandbox {

#ifndef BOB_NO_SECCOMP
namespace {

// The calls a conversation makes, each allowed whatever its arguments; the
// calls whose arguments matter are added with their rules in Confine.
constexpr int kAllowed[] = {
    // Reading and writing the descriptors the process already has: the
    // input (read, or preadv2 without waiting), the output and the log.
    SCMP_SYS(read),
    SCMP_SYS(readv),
    SCMP_SYS(preadv2),
    SCMP_SYS(write),
    SCMP_SYS(writev),
    SCMP_SYS(close),
    // Waiting for them.
    SCMP_SYS(poll),
    SCMP_SYS(ppoll),
    // The connection: receive, send, and the half-close at the end.
    SCMP_SYS(recvfrom),
    SCMP_SYS(sendto),
    SCMP_SYS(shutdown),
    // Memory: the allocator's heap and large blocks, returned memory.
    SCMP_SYS(brk),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(madvise),
    // The allocator's and the log's locks.
    SCMP_SYS(futex),
    // Time for log timestamps and the lingering close.
    SCMP_SYS(clock_gettime),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(time),
    // Fresh ratchet keys.
    SCMP_SYS(getrandom),
    // Signals' return, and abort's signal to the process itself.
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    // The end.
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
};

// ScmpCtx frees the filter under construction whatever happens.
struct ScmpCtx {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  ~ScmpCtx() {
    if (ctx != nullptr) {
      seccomp_release(ctx);
    }
  }
};

mu::Error fail(const char* what, int rc) {
  return mu::Error::New(std::string(what) + ": " + mu::SysError(-rc));
}

}  // namespace
#endif

mu::Result<Outcome> Confine() {
#ifdef BOB_NO_SECCOMP
  return {Outcome::kDisabled, {}};
#else
  if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0 && errno == EINVAL) {
    return {Outcome::kUnsupported, {}};
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return {{}, mu::Error::New("set no-new-privileges: " + mu::SysError(errno))};
  }
  ScmpCtx f;
  if (f.ctx == nullptr) {
    return {{}, mu::Error::New("seccomp_init failed")};
  }
  for (int call : kAllowed) {
    if (int rc = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, call, 0); rc < 0) {
      return {{}, fail("seccomp_rule_add", rc)};
    }
  }
  const pid_t self = getpid();
  struct Rule {
    int call;
    scmp_arg_cmp cmp;
  };
  const Rule rules[] = {
      // Memory that is never executable: no new code can be mapped in.
      {SCMP_SYS(mmap), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)},
      {SCMP_SYS(mprotect), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)},
      // How much a terminal holds, and whether a descriptor is one.
      {SCMP_SYS(ioctl), SCMP_A1(SCMP_CMP_EQ, FIONREAD)},
      {SCMP_SYS(ioctl), SCMP_A1(SCMP_CMP_EQ, TCGETS)},
      // What kind of file a descriptor is, by the descriptor alone.
      {SCMP_SYS(fstat), SCMP_A0(SCMP_CMP_GE, 0)},
      {SCMP_SYS(newfstatat), SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)},
      // abort's signal goes to this process only.
      {SCMP_SYS(tgkill), SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(self))},
  };
  for (const Rule& r : rules) {
    if (int rc = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, r.call, 1, r.cmp); rc < 0) {
      return {{}, fail("seccomp_rule_add", rc)};
    }
  }
  // Every system call of the conversation runs the filter: a binary tree
  // finds a call in a few comparisons instead of one per rule. An older
  // library without it still builds a correct, if slower, filter.
  (void)seccomp_attr_set(f.ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);
  if (int rc = seccomp_load(f.ctx); rc < 0) {
    return {{}, fail("seccomp_load", rc)};
  }
  return {Outcome::kConfined, {}};
#endif
}

void Prepare() {
  tzset();
  struct tm tm;
  const time_t now = time(nullptr);
  localtime_r(&now, &tm);
}

}  // namespace sandbox
