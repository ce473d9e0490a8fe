#pragma once

// Logs the program appends to (the route log, the timing profile). A log path
// is the user's to choose, so a wrong one must cost nothing: opening never
// blocks (a FIFO without a reader, a device), anything that is not a regular
// file is refused, a file that does not start like a log of ours is never
// touched, and neither is any of the run's inputs.

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mmt {

class LogFile {
 public:
  struct Rules {
    // What a log of ours starts with (after any blank lines); a non-empty
    // file that starts otherwise is refused.
    std::string_view signature;
    std::vector<std::filesystem::path> inputs;  // never written, by identity
  };

  // Opens for appending, creating the file and its folder when missing.
  // Returns the log, or nullopt with the reason in `error`.
  static std::optional<LogFile> open(const std::filesystem::path& path, const Rules& rules,
                                     std::string& error);
  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  bool was_empty() const { return was_empty_; }
  // Writes all of `text`; false with the reason in `error` otherwise.
  bool append(std::string_view text, std::string& error);

 private:
  explicit LogFile(int fd, bool was_empty) : fd_(fd), was_empty_(was_empty) {}
  int fd_ = -1;
  bool was_empty_ = false;
};

// Appends `text` to the log at `path`, opened and closed for this write.
// Returns an empty string on success, else the reason.
std::string append_to_log(const std::filesystem::path& path, std::string_view text,
                          const LogFile::Rules& rules);

// The local time as log lines show it: "YYYY-MM-DD HH:MM:SS".
std::string log_time_text();

namespace log_detail {
// The platform's part: a descriptor open for reading and appending, or -1
// with the reason in `error` (a path that is not a regular file included).
int open_regular_for_append(const std::filesystem::path& path, std::string& error);
bool write_all(int fd, std::string_view text, std::string& error);
std::string read_prefix(int fd, std::size_t bytes);
long long size_of(int fd);
void close_file(int fd);
// The broken-down local time of `t`, from the platform's thread-safe call.
std::tm local_time(std::time_t t);
}  // namespace log_detail

}  // namespace mmt
