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
#include <stdexcept>
#include <string>
#include <vector>

namespace mmt {

class NpzError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A numeric array in C (row-major) order and native little-endian layout.
struct NpyArray {
  char kind = 'f';  // 'f' real, 'i' signed, 'u' unsigned, 'b' boolean
  int itemsize = 4;
  std::vector<std::int64_t> shape;  // empty: a scalar
  std::vector<std::uint8_t> data;

  std::size_t count() const;
  std::string descr() const;  // e.g. "<f4"
  // Element i converted to a real.
  double at(std::size_t i) const;
};

NpyArray npy_f4_matrix(const float* values, std::int64_t rows, std::int64_t cols);
NpyArray npy_scalar_i4(std::int32_t v);
NpyArray npy_scalar_f8(double v);

// The NPY (version 1.0) file image of an array.
std::vector<std::uint8_t> encode_npy(const NpyArray& a);
// Parses an NPY file image (versions 1.0 to 3.0).
NpyArray decode_npy(const std::uint8_t* bytes, std::size_t size);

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
