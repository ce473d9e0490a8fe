#pragma once

// Files the program writes for users: written to a temporary file beside the
// target and renamed into place only once complete and flushed without
// error, so that a failure (a full disk, a crash, a bad input found late)
// never leaves a half file where a whole one was. Targets that are not
// regular files (a terminal, a pipe, /dev/null) are written directly.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace mmt {

class OutputFile {
 public:
  // Opens the temporary file (or the device). Throws std::runtime_error with
  // the system's reason when it cannot be created.
  explicit OutputFile(const std::filesystem::path& target);
  // Without commit(), the temporary file is removed and the target untouched.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::ostream& stream() { return out_; }
  // Flushes, closes and renames into place. Throws std::runtime_error when
  // any write, the close or the rename failed.
  void commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty when writing the target directly
  std::ofstream out_;
  bool committed_ = false;
};

// A hidden name beside `target` for a file written before it is renamed into
// place: temporary_prefix(target, tag) + a random number. Clean-up of what an
// interrupted write left matches the prefix.
std::filesystem::path temporary_beside(const std::filesystem::path& target, std::string_view tag);
std::string temporary_prefix(const std::filesystem::path& target, std::string_view tag);
// Removes what interrupted writes of `target` with this tag left behind,
// once ten minutes old (a write in progress in another process is left
// alone). Never throws.
void remove_stale_temporaries(const std::filesystem::path& target, std::string_view tag);

// True when both name the same existing file (by identity, not by name:
// links and different spellings count).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The first of `inputs` that is the same file as `output`, or an empty path.
std::filesystem::path clashing_input(const std::filesystem::path& output,
                                     const std::vector<std::filesystem::path>& inputs);

}  // namespace mmt
