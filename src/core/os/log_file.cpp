/*
 * Opens and appends to log files through the platform functions in log_detail. LogFile::open first
 * rules out the run's inputs, then opens a descriptor, then compares the start of a non-empty file
 * with the signature. The resulting object owns the descriptor until it is moved from or
 * destroyed.
 */
#include "core/os/log_file.h"

#include <iomanip>
#include <sstream>
#include <system_error>
#include <utility>

#include "core/os/output_file.h"

namespace mmt {
namespace fs = std::filesystem;

namespace {

bool starts_like(std::string_view head, std::string_view signature) {
  while (!head.empty() && (head.front() == '\n' || head.front() == '\r')) head.remove_prefix(1);
  // Both sides are cut to the shorter length, so a head "ab" passes for the signature "abc"; a
  // file of blank lines alone is refused.
  return head.substr(0, signature.size()) == signature.substr(0, head.size()) && !head.empty();
}

}  // namespace

std::optional<LogFile> LogFile::open(const fs::path& path, const Rules& rules, std::string& error) {
  if (const fs::path input = clashing_input(path, rules.inputs); !input.empty()) {
    error = "it is one of this run's inputs (" + input.string() + ")";
    return std::nullopt;
  }
  std::error_code ec;
  // The error is dropped here because the open below then fails and gives the reason.
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
  const int fd = log_detail::open_regular_for_append(path, error);
  if (fd < 0) return std::nullopt;
  // From here the LogFile owns fd, so the refusal below closes it on return.
  LogFile log(fd, log_detail::size_of(fd) == 0);
  if (!log.was_empty_) {
    // Enough to see past the blank lines a run header starts with.
    const std::string head = log_detail::read_prefix(fd, rules.signature.size() + 8);
    if (!starts_like(head, rules.signature)) {
      error = "it is not a log of ours (it does not start with \"" + std::string(rules.signature) +
              "\")";
      return std::nullopt;
    }
  }
  return log;
}

// The source is left with -1, so its destructor does not close the descriptor a second time.
LogFile::LogFile(LogFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), was_empty_(other.was_empty_) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) log_detail::close_file(fd_);
    fd_ = std::exchange(other.fd_, -1);
    was_empty_ = other.was_empty_;
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) log_detail::close_file(fd_);
}

bool LogFile::append(std::string_view text, std::string& error) {
  return log_detail::write_all(fd_, text, error);
}

std::string log_time_text() {
  const std::tm tm = log_detail::local_time(std::time(nullptr));
  std::ostringstream os;
  os << std::put_time(&tm, "%Y-%m-%d %H:%M:%S");
  return os.str();
}

std::string append_to_log(const fs::path& path, std::string_view text,
                          const LogFile::Rules& rules) {
  std::string error;
  auto log = LogFile::open(path, rules, error);
  if (log) log->append(text, error);
  return error;
}

}  // namespace mmt
