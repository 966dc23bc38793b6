// Test support: runs a piece of a test as a user without special rights. Tests run as root in
// CI, where permission bits do not stop open(); a check that a user may not write a file must
// hold for a real unprivileged user, so the piece runs in a forked child that drops to the
// unprivileged uid and gid 65534 (when the test runs as root; otherwise as the test's own user).
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>

namespace ostak::test_support {

constexpr uid_t kUnprivilegedId = 65534;

// Runs `body` in a child process as an unprivileged user and answers the 32-bit value it
// returned; `*ran` is false when the child could not be started or drop its rights (the value
// is then 0). The body must not use gtest macros: the child leaves through _exit.
inline uint32_t RunUnprivileged(const std::function<uint32_t()>& body, bool* ran) {
  *ran = false;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 0;
  const pid_t child = fork();
  if (child < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return 0;
  }
  if (child == 0) {
    close(pipe_fds[0]);
    if (geteuid() == 0) {
      const gid_t groups[] = {kUnprivilegedId};
      if (setgroups(1, groups) != 0 || setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
          setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0) {
        _exit(2);
      }
    }
    const uint32_t value = body();
    const ssize_t written = write(pipe_fds[1], &value, sizeof value);
    _exit(written == sizeof value ? 0 : 3);
  }
  close(pipe_fds[1]);
  uint32_t value = 0;
  const ssize_t got = read(pipe_fds[0], &value, sizeof value);
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  *ran = got == sizeof value && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return *ran ? value : 0;
}

}  // namespace ostak::test_support
