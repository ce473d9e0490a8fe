/*
 * Output goes to a randomly named file in the target's folder, which commit() renames over the
 * target; a device is opened directly and has no temporary. An empty temp_ marks that second case
 * for commit() and the destructor. The caller fills the stream and then calls commit(); if that
 * throws, the destructor still removes the temporary.
 */
#include "core/os/output_file.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

namespace mmt {
namespace fs = std::filesystem;

namespace {

// Callers set errno to 0 before the stream work, so an older error is not reported.
std::string reason() { return errno ? std::strerror(errno) : "write failed"; }

}  // namespace

// Target out/map.png with tag .tmp- gives .map.png.tmp- here.
std::string temporary_prefix(const fs::path& target, std::string_view tag) {
  return "." + target.filename().string() + std::string(tag);
}

fs::path temporary_beside(const fs::path& target, std::string_view tag) {
  std::random_device rd;
  const auto n = std::to_string(rd()) + std::to_string(rd() % 1000);
  return target.parent_path() / (temporary_prefix(target, tag) + n);
}

void remove_stale_temporaries(const fs::path& target, std::string_view tag) {
  std::error_code ec;
  const std::string prefix = temporary_prefix(target, tag);
  const auto now = fs::file_time_type::clock::now();
  // A folder that cannot be opened gives an empty loop through ec; a bare file name means the
  // current folder.
  for (const auto& e :
       fs::directory_iterator(target.parent_path().empty() ? "." : target.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!e.is_regular_file(ec)) continue;
    const auto age = now - e.last_write_time(ec);
    if (!ec && age > std::chrono::minutes(10)) fs::remove(e.path(), ec);
  }
}

OutputFile::OutputFile(const fs::path& target) : target_(target) {
  std::error_code ec;
  const auto status = fs::status(target, ec);
  const bool device = !ec && fs::exists(status) && !fs::is_regular_file(status);
  if (fs::is_directory(status)) throw std::runtime_error(target.string() + " is a folder");
  if (!device) temp_ = temporary_beside(target, ".tmp-");
  errno = 0;
  out_.open(device ? target : temp_, std::ios::binary | std::ios::trunc);
  if (!out_)
    throw std::runtime_error("cannot create " + (device ? target : temp_).string() + ": " +
                             reason());
}

OutputFile::~OutputFile() {
  if (committed_ || temp_.empty()) return;
  // Closed first, since Windows does not remove a file that is still open.
  out_.close();
  std::error_code ec;
  fs::remove(temp_, ec);
}

void OutputFile::commit() {
  errno = 0;
  out_.flush();
  const bool written = static_cast<bool>(out_);
  out_.close();
  if (!written || out_.fail())
    throw std::runtime_error("cannot write " + target_.string() + ": " + reason());
  if (!temp_.empty()) {
    std::error_code ec;
    fs::rename(temp_, target_, ec);
    if (ec) throw std::runtime_error("cannot write " + target_.string() + ": " + ec.message());
  }
  // Set only after the rename, so a failed one leaves the temporary to the destructor.
  committed_ = true;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // An output that does not exist yet matches no input.
  return fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec) && !ec;
}

fs::path clashing_input(const fs::path& output, const std::vector<fs::path>& inputs) {
  for (const auto& in : inputs)
    if (!in.empty() && same_file(output, in)) return in;
  return {};
}

}  // namespace mmt
