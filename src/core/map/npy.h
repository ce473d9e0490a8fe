#pragma once

// NPY arrays (numpy's array file format, versions 1.0 to 3.0): parsing and
// encoding. Any array the reader would hold is bounded by kNpyMaxBytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mmt {

// Far above any anchor table (10^6 anchors are 0.5 GB) and far below what
// would hurt the machine.
constexpr std::uint64_t kNpyMaxBytes = 4ull << 30;
constexpr std::uint64_t kNpyMaxHeaderBytes = 1u << 16;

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

// What an NPY header says: the element type, the order, the shape and where
// the data lies. For readers that fetch the data in parts (the NPZ reader).
struct NpyHeader {
  char kind;
  int itemsize;
  bool big_endian;
  bool fortran;
  std::vector<std::int64_t> shape;
  std::size_t data_offset;
  std::uint64_t data_bytes;
};
// Throws NpzError for anything but a plain numeric array within the bounds.
NpyHeader parse_npy_header(const std::uint8_t* bytes, std::size_t size);
// The header's length as its first 12 bytes give it, or 0 when they are not NPY.
std::size_t npy_header_end(const std::uint8_t* prefix, std::size_t size);
// The array in native little-endian C order from the data after the header.
NpyArray npy_from_header(const NpyHeader& h, std::vector<std::uint8_t> data);

}  // namespace mmt
