#pragma once

// Shared fixtures for the tests: temporary folders, small map files and a
// settings record pointing into them, and a way to run numpy.

#include <filesystem>
#include <string>

#include <opencv2/core.hpp>

#include "core/settings/config.h"

namespace mmt::test {

// A fresh folder removed again at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The compiled-in record with its output folder at `dir` and the two map
// paths at dir/logic.png and dir/display.png.
Settings settings_in(const std::filesystem::path& dir);

void write_image(const std::filesystem::path& path, const cv::Mat& img);
void write_text(const std::filesystem::path& path, const std::string& text);
// The whole file's bytes, or "" when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// What a program run from the shell printed, and how it ended.
struct ProgramRun {
  int status;  // exit status, -1 when it did not exit
  std::string out, err;
};
// Runs `command` (a shell command line) with its output collected in files in `dir`.
ProgramRun run_program(const std::string& command, const std::filesystem::path& dir);

// A textured BGR image (smooth blobs and edges) that gives SIFT something to find.
cv::Mat textured_bgr(cv::Size size, int seed);

// Soft rolling ground, grey: blurred noise (by `sigma`), as grass shading is,
// with next to nothing for SIFT.
cv::Mat rolling_ground(cv::Size size, int seed, double sigma = 14);

// The bundled map made into a logic map of `size`, as BGR (a real picture:
// textured ground beside smooth ground).
cv::Mat bundled_logic_bgr(cv::Size size);

// A python3 that can import numpy, or "" when there is none.
std::string numpy_python();
// Runs `script` with that python; returns its exit status and stdout.
int run_python(const std::string& script, std::string* output = nullptr);

// This process's id (to name files only this process writes).
int process_id();
// Makes a FIFO at `path`; false where the system has none (Windows).
bool make_fifo(const std::filesystem::path& path);

}  // namespace mmt::test
