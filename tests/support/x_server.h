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
  // -noreset: without it Xvfb resets whenever its last client disconnects.
  XServer() {
    for (int n = 90 + getpid() % 100;; ++n) {
      if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
          !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        display_ = n;
        break;
      }
    }
    pid_ = fork();
    if (pid_ == 0) {
      const std::string d = ":" + std::to_string(display_);
      execlp("Xvfb", "Xvfb", d.c_str(), "-screen", "0", "1920x1080x24", "-noreset", "-nolisten",
             "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(socket()) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~XServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool running() const { return pid_ > 0 && std::filesystem::exists(socket()); }
  // "DISPLAY=:N " to put in front of a shell command.
  std::string env() const { return "DISPLAY=:" + std::to_string(display_) + " "; }

 private:
  std::string socket() const { return "/tmp/.X11-unix/X" + std::to_string(display_); }
  int display_ = 0;
  pid_t pid_ = -1;
};

// Runs a shell command; returns its exit status (-1 when it did not exit).
inline int run_shell(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace mmt::test
