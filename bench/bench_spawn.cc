// bench_spawn runs one program for bench/e2e and measures it from outside:
//
//   bench_spawn RESULT PROG ARGS...
//
// PROG inherits standard input and output; its standard error passes through
// bench_spawn unchanged. When PROG ends, RESULT receives key=value lines:
// listen_ns (from just before the fork to the arrival of the "Listening on"
// line), end_ns (CLOCK_MONOTONIC at its exit), user_us, sys_us, maxrss_kib and
// status. The measurement is taken here rather than in the driver because a
// child's peak RSS includes that of the process it was forked from: this one
// is small.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int64_t now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_spawn: %s: %s\n", what, std::strerror(errno));
  _exit(1);
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w < 0) {
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_spawn RESULT PROG ARGS...\n");
    return 2;
  }
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    die("pipe");
  }
  const int64_t start = now();
  const pid_t pid = fork();
  if (pid < 0) {
    die("fork");
  }
  if (pid == 0) {
    dup2(err_pipe[1], STDERR_FILENO);
    execv(argv[2], argv + 2);
    die("exec");
  }
  close(err_pipe[1]);

  // Relay standard error, watching for the first "Listening on".
  int64_t listen_ns = -1;
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t r = read(err_pipe[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      break;
    }
    if (listen_ns < 0) {
      pending.append(buf, static_cast<size_t>(r));
      if (pending.find("Listening on") != std::string::npos) {
        listen_ns = now() - start;
        pending.clear();
      } else if (pending.size() > 4096) {
        pending.erase(0, pending.size() - 64);
      }
    }
    writeAll(STDERR_FILENO, buf, static_cast<size_t>(r));
  }

  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      die("wait4");
    }
  }
  const int64_t end = now();
  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    die("open result");
  }
  auto us = [](const timeval& t) {
    return static_cast<long long>(t.tv_sec) * 1000000 + static_cast<long long>(t.tv_usec);
  };
  std::fprintf(out, "listen_ns=%lld\nend_ns=%lld\nuser_us=%lld\nsys_us=%lld\nmaxrss_kib=%ld\n",
               static_cast<long long>(listen_ns), static_cast<long long>(end), us(ru.ru_utime),
               us(ru.ru_stime), ru.ru_maxrss);
  std::fprintf(out, "status=%d\n",
               WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  std::fclose(out);
  return 0;
}
