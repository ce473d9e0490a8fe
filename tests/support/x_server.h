#pragma once

// A private X server (Xvfb) for tests of windows and screen capture, and a
// way to run programs on it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace mmt::test {

class XServer {
 public:
  // Xvfb chooses a free display itself (-displayfd) and writes its number
  // once it takes connections: two tests starting servers at once never
  // share one, and no client connects too early. -noreset: without it Xvfb
  // resets whenever its last client disconnects.
  XServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-noreset",
             "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    // Xvfb writes the number and a newline; EOF means it did not start.
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = std::stoi(number);
  }
  ~XServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool running() const { return pid_ > 0 && display_ >= 0 && std::filesystem::exists(socket()); }
  // "DISPLAY=:N " to put in front of a shell command.
  std::string env() const { return "DISPLAY=" + name() + " "; }
  // ":N", for DISPLAY.
  std::string name() const { return ":" + std::to_string(display_); }

 private:
  std::string socket() const { return "/tmp/.X11-unix/X" + std::to_string(display_); }
  int display_ = -1;
  pid_t pid_ = -1;
};

// Runs a shell command; returns its exit status (-1 when it did not exit).
inline int run_shell(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace mmt::test
