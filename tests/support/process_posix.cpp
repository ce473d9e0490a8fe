// Running programs from the tests, through the shell.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "test_support.h"

namespace mmt::test {
namespace fs = std::filesystem;

// The redirections are added after the command's last word, so in a line such as "a; b" they would
// cover b alone: pass one command. Standard input is /dev/null, so a program that reads it meets
// end of file instead of waiting.
ProgramRun run_program(const std::string& command, const fs::path& dir) {
  const fs::path out = dir / "program-out.txt", err = dir / "program-err.txt";
  const int rc =
      std::system((command + " >" + out.string() + " 2>" + err.string() + " </dev/null").c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_text(out), read_text(err)};
}

std::string numpy_python() {
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    std::string cmd = std::string(candidate) + " -c 'import numpy' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return candidate;
  }
  return "";
}

int run_python(const std::string& script, std::string* output) {
  // The search runs once per process; later calls reuse its result, and an empty one makes each of
  // them return -1.
  static const std::string py = numpy_python();
  if (py.empty()) return -1;
  TempDir dir;
  write_text(dir / "script.py", script);
  std::string cmd = py + " " + (dir / "script.py").string() + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return -1;
  std::array<char, 4096> buf;
  std::string out;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  // The pipe has been read to its end by now, so a script that prints more than the pipe holds is
  // not left blocked while pclose waits for it.
  int status = pclose(pipe);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int process_id() { return static_cast<int>(::getpid()); }

bool make_fifo(const fs::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make a FIFO");
  return true;
}

}  // namespace mmt::test
