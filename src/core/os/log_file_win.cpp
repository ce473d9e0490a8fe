// Opening logs on Windows: the file is opened without sharing surprises and
// refused unless it is a disk file (not a pipe, a console or a device).

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "core/os/log_file.h"

namespace mmt::log_detail {

int open_regular_for_append(const std::filesystem::path& path, std::string& error) {
  // Binary mode keeps "\n" from being written as "\r\n"; append mode moves to the end before each
  // write.
  const int fd = _wopen(path.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                        _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    _close(fd);
    error = "it is not a regular file";
    return -1;
  }
  return fd;
}

bool write_all(int fd, std::string_view text, std::string& error) {
  while (!text.empty()) {
    // _write returns an int, so pieces of at most 1 GiB keep the count in range: 2.5 GiB goes out
    // as 1, 1 and 0.5.
    const unsigned chunk = text.size() > (1u << 30) ? (1u << 30) : unsigned(text.size());
    const int n = _write(fd, text.data(), chunk);
    if (n <= 0) {
      error = n < 0 ? std::strerror(errno) : "nothing written";
      return false;
    }
    text.remove_prefix(std::size_t(n));
  }
  return true;
}

std::string read_prefix(int fd, std::size_t bytes) {
  std::string out(bytes, '\0');
  // The read moves the descriptor's position, so it is saved here and put back afterwards.
  const long long at = _telli64(fd);
  _lseeki64(fd, 0, SEEK_SET);
  const int n = _read(fd, out.data(), unsigned(bytes));
  _lseeki64(fd, at, SEEK_SET);
  // A failed read (-1) gives an empty string, which LogFile::open refuses as not matching the
  // signature.
  out.resize(n > 0 ? std::size_t(n) : 0);
  return out;
}

long long size_of(int fd) { return _filelengthi64(fd); }

void close_file(int fd) { _close(fd); }

std::tm local_time(std::time_t t) {
  std::tm tm{};
  // The Windows localtime_s takes the result first, the reverse of localtime_r's order.
  localtime_s(&tm, &t);
  return tm;
}

}  // namespace mmt::log_detail
