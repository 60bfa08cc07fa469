// The seccomp filter of a connected party: the list of the calls a
// conversation makes, each with its reason, and the trap that names a call
// outside it.
#include "internal/sandbox/sandbox.h"

#include <errno.h>
#include <linux/prctl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#ifndef BOB_NO_SECCOMP
#include <seccomp.h>
#endif

#include "internal/mu/error.h"
#include "internal/mu/terminal.h"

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
    // A wait that a stop and continue (Ctrl-Z and fg, a debugger that
    // attaches, a frozen and thawed process) interrupted resumes through it.
    SCMP_SYS(restart_syscall),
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

// The trap's message is built from what is ready before the filter is
// loaded: a signal handler may call only async-signal-safe functions, and
// the list of call names lives in memory that libseccomp allocates.
constexpr int kNamedCalls = 512;
constexpr size_t kNameSize = 24;
char call_names[kNamedCalls][kNameSize];
char program_name[32];

// append copies s to the buffer at *n, as far as it fits.
void append(char* buf, size_t size, size_t* n, const char* s) {
  while (*s != '\0' && *n < size) {
    buf[(*n)++] = *s++;
  }
}

void appendNumber(char* buf, size_t size, size_t* n, long v) {
  char digits[24];
  size_t d = 0;
  unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    digits[d++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) {
    digits[d++] = '-';
  }
  while (d > 0 && *n < size) {
    buf[(*n)++] = digits[--d];
  }
}

// onRefused is the SIGSYS handler: it gives back the terminal's settings,
// names the refused call and ends the process.
void onRefused(int, siginfo_t* info, void*) {
  mu::RestoreTerminal();
  char msg[160];
  size_t n = 0;
  const int call = info->si_syscall;
  append(msg, sizeof msg, &n, program_name);
  append(msg, sizeof msg, &n, ": the system-call filter refused ");
  if (call >= 0 && call < kNamedCalls && call_names[call][0] != '\0') {
    append(msg, sizeof msg, &n, call_names[call]);
    append(msg, sizeof msg, &n, " (");
    appendNumber(msg, sizeof msg, &n, call);
    append(msg, sizeof msg, &n, ")");
  } else {
    append(msg, sizeof msg, &n, "call ");
    appendNumber(msg, sizeof msg, &n, call);
  }
  append(msg, sizeof msg, &n, "; please report this\n");
  (void)!write(STDERR_FILENO, msg, n);
  _exit(2);
}

// prepareTrap fills the names and installs the handler.
mu::Error prepareTrap(const char* program) {
  strncpy(program_name, program, sizeof program_name - 1);
  for (int call = 0; call < kNamedCalls; call++) {
    char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, call);
    if (name != nullptr) {
      strncpy(call_names[call], name, kNameSize - 1);
      free(name);
    }
  }
  struct sigaction sa = {};
  sa.sa_sigaction = onRefused;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGSYS, &sa, nullptr) != 0) {
    return mu::SysErr("sigaction SIGSYS", errno);
  }
  sigset_t sys;
  sigemptyset(&sys);
  sigaddset(&sys, SIGSYS);
  if (sigprocmask(SIG_UNBLOCK, &sys, nullptr) != 0) {
    return mu::SysErr("sigprocmask", errno);
  }
  return {};
}

// ScmpCtx frees the filter under construction whatever happens.
struct ScmpCtx {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_TRAP);
  ~ScmpCtx() {
    if (ctx != nullptr) {
      seccomp_release(ctx);
    }
  }
};

}  // namespace
#endif

mu::Result<Outcome> Confine(const char* program, int terminal_fd) {
#ifdef BOB_NO_SECCOMP
  (void)program;
  (void)terminal_fd;
  return {Outcome::kDisabled, {}};
#else
  if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0 && errno == EINVAL) {
    return {Outcome::kUnsupported, {}};
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return {{}, mu::SysErr("set no-new-privileges", errno)};
  }
  ScmpCtx f;
  if (f.ctx == nullptr) {
    return {{}, mu::Error::New("seccomp_init failed")};
  }
  // The kernel's own reason when loading fails, not libseccomp's catch-all
  // "operation canceled".
  if (int rc = seccomp_attr_set(f.ctx, SCMP_FLTATR_API_SYSRAWRC, 1); rc < 0) {
    return {{}, mu::SysErr("seccomp_attr_set", -rc)};
  }
  for (int call : kAllowed) {
    if (int rc = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, call, 0); rc < 0) {
      return {{}, mu::SysErr("seccomp_rule_add", -rc)};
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
      // How much a terminal holds, where its input cannot be read without
      // waiting otherwise.
      {SCMP_SYS(ioctl), SCMP_A1(SCMP_CMP_EQ, FIONREAD)},
      // abort's signal goes to this process only.
      {SCMP_SYS(tgkill), SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(self))},
  };
  for (const Rule& r : rules) {
    if (int rc = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, r.call, 1, r.cmp); rc < 0) {
      return {{}, mu::SysErr("seccomp_rule_add", -rc)};
    }
  }
  if (terminal_fd >= 0) {
    // The line editor's terminal, and only on its descriptor.
    const scmp_datum_t fd = static_cast<scmp_datum_t>(terminal_fd);
    const unsigned long requests[] = {
        // Raw mode again, when the process is continued in the foreground.
        TCSETS,
        // The settings given back at every stop and end, with what was
        // typed and not read dropped, so that the shell does not run it.
        TCSETSF,
        // The size, once the terminal was resized.
        TIOCGWINSZ,
        // Whether the process is in the foreground, once continued: in the
        // background the terminal stays the shell's.
        TIOCGPGRP,
    };
    for (unsigned long request : requests) {
      if (int rc = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 2,
                                    SCMP_A0(SCMP_CMP_EQ, fd), SCMP_A1(SCMP_CMP_EQ, request));
          rc < 0) {
        return {{}, mu::SysErr("seccomp_rule_add", -rc)};
      }
    }
    // Ctrl-Z: once the terminal is given back, the process stops by
    // SIGTSTP's own action, then takes the signal again once continued.
    if (int rc = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(rt_sigaction), 1,
                                  SCMP_A0(SCMP_CMP_EQ, SIGTSTP));
        rc < 0) {
      return {{}, mu::SysErr("seccomp_rule_add", -rc)};
    }
  }
  // Every system call of the conversation runs the filter: a binary tree
  // finds a call in a few comparisons instead of one per rule. An older
  // library without it still builds a correct, if slower, filter.
  (void)seccomp_attr_set(f.ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);
  if (mu::Error err = prepareTrap(program); !err.ok()) {
    return {{}, err};
  }
  if (int rc = seccomp_load(f.ctx); rc < 0) {
    return {{}, mu::SysErr("seccomp_load", -rc)};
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
