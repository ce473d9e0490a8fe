// Running programs from the tests on Windows: cmd.exe's redirections, and no
// numpy (the tests that compare with numpy skip).
#include <process.h>

#include <cstdlib>

#include "test_support.h"

namespace mmt::test {
namespace fs = std::filesystem;

namespace {

// A program's text output as the tests compare it: Windows' text mode ends
// lines with CR LF.
std::string text_lines(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

}  // namespace

ProgramRun run_program(const std::string& command, const fs::path& dir) {
  const fs::path out = dir / "program-out.txt", err = dir / "program-err.txt";
  // cmd.exe /c strips one pair of quotes around the whole line.
  const std::string line =
      "\"" + command + " >\"" + out.string() + "\" 2>\"" + err.string() + "\" <NUL\"";
  const int rc = std::system(line.c_str());
  return {rc, text_lines(read_text(out)), text_lines(read_text(err))};
}

std::string numpy_python() { return ""; }

int run_python(const std::string&, std::string*) { return -1; }

int process_id() { return _getpid(); }

bool make_fifo(const fs::path&) { return false; }

}  // namespace mmt::test
