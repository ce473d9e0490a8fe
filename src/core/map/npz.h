#pragma once

// NPY arrays inside a ZIP archive (numpy's .npz), read and written with libzip.
// The reader accepts what numpy's savez and savez_compressed write (ZIP64
// extra fields included) and treats anything else as a read failure; it never
// allocates more than the archive can plausibly hold.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/map/npy.h"

namespace mmt {

// An open archive whose members are read on demand, so that a caller can
// reject a file on a small entry before touching the large ones.
class NpzReader {
 public:
  // Throws NpzError when the file is not a readable ZIP archive.
  static NpzReader open(const std::filesystem::path& path);
  static NpzReader open_buffer(const void* data, std::size_t size);
  ~NpzReader();
  NpzReader(NpzReader&&) noexcept;
  NpzReader& operator=(NpzReader&&) = delete;

  bool has(const std::string& entry) const;
  // Reads member "<entry>.npy". Throws NpzError when missing or unusable.
  NpyArray get(const std::string& entry) const;
  // The member's size in the archive and unpacked, before reading it, so
  // that a reader can bound what a file of this size may make it allocate.
  struct MemberSize {
    std::uint64_t stored = 0, unpacked = 0;
  };
  MemberSize member_size(const std::string& entry) const;
  std::vector<std::string> entry_names() const;
  // Members whose names do not end in ".npy".
  const std::vector<std::string>& other_members() const;

  struct Impl;  // opaque: the libzip handle and the member index

 private:
  explicit NpzReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using NpzEntries = std::map<std::string, NpyArray>;

// Reads every member; a member that is not "<name>.npy" is a failure.
NpzEntries read_npz(const std::filesystem::path& path);
NpzEntries read_npz_buffer(const void* data, std::size_t size);

// Writes the entries, in the given order, as DEFLATE-compressed members,
// replacing any file at `path` only once the archive is complete.
void write_npz(const std::filesystem::path& path,
               const std::vector<std::pair<std::string, NpyArray>>& entries);

}  // namespace mmt
