/*
 * Turns NPY file images into NpyArray values and back. Decoding starts in parse_npy_header, which
 * checks the magic, version and length fields, lets HeaderParser read the dict text, and bounds
 * the result with parse_descr and element_count. npy_from_header then brings the raw data to
 * little-endian C order. decode_npy chains the two over a whole image; a caller that reads in
 * parts first asks npy_header_end how much to fetch. encode_npy goes the other way and writes
 * version 1.0 with the data as it stands.
 */
#include "core/map/npy.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace mmt {
namespace {

constexpr char kMagic[] = "\x93NUMPY";
// Leaves out the terminating NUL that kMagic carries as a string literal.
constexpr std::size_t kMagicLen = 6;
// Far above any anchor table (10^6 anchors are 0.5 GB) and far below what
// would hurt the machine.
constexpr std::uint64_t kMaxMemberBytes = kNpyMaxBytes;
constexpr std::uint64_t kMaxHeaderBytes = kNpyMaxHeaderBytes;

[[noreturn]] void fail(const std::string& what) { throw NpzError(what); }

// ---- NPY header: a Python dict literal such as
// {'descr': '<f4', 'fortran_order': False, 'shape': (3, 7), }
class HeaderParser {
 public:
  // The parser keeps a view, so the header bytes must outlive it.
  explicit HeaderParser(std::string_view text) : s_(text) {}

  // The has_ flags tell an absent key from one whose value equals the default: a scalar's shape
  // "()" also gives an empty vector.
  struct Header {
    std::string descr;
    bool fortran = false;
    std::vector<std::int64_t> shape;
    bool has_descr = false, has_order = false, has_shape = false;
  };

  // Takes the three keys in any order and stops at the closing brace, so the padding after it is
  // not looked at.
  Header parse() {
    Header h;
    expect('{');
    for (;;) {
      skip_ws();
      // Reached again after a comma, which is how the trailing ", }" that numpy writes is
      // accepted.
      if (peek() == '}') break;
      std::string key = quoted();
      expect(':');
      skip_ws();
      if (key == "descr") {
        // A structured dtype is written as a list, not a string; testing for the quote here gives
        // it a message of its own.
        if (peek() != '\'' && peek() != '"') fail("NPY header: unsupported structured dtype");
        h.descr = quoted();
        h.has_descr = true;
      } else if (key == "fortran_order") {
        h.fortran = boolean();
        h.has_order = true;
      } else if (key == "shape") {
        h.shape = tuple();
        h.has_shape = true;
      } else {
        fail("NPY header: unexpected key '" + key + "'");
      }
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      skip_ws();
      if (peek() != '}') fail("NPY header: expected ',' or '}'");
    }
    expect('}');
    if (!h.has_descr || !h.has_order || !h.has_shape) fail("NPY header: missing key");
    return h;
  }

 private:
  // The NUL at the end of the text matches no character the grammar expects, so a cut-off header
  // ends in fail instead of a read past the view.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  void expect(char c) {
    skip_ws();
    if (peek() != c) fail(std::string("NPY header: expected '") + c + "'");
    ++pos_;
  }
  // Ends at the next quote of the kind that opened the string; backslash escapes are not
  // interpreted, and more than 64 characters are refused.
  std::string quoted() {
    skip_ws();
    char q = peek();
    if (q != '\'' && q != '"') fail("NPY header: expected a quoted string");
    ++pos_;
    auto end = s_.find(q, pos_);
    if (end == std::string_view::npos || end - pos_ > 64) fail("NPY header: bad string");
    std::string out(s_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return out;
  }
  // pos_ moves only over characters that were matched, so it is at most the text's size and substr
  // cannot throw. At the end it yields an empty view, which equals neither word.
  bool boolean() {
    if (s_.substr(pos_, 4) == "True") {
      pos_ += 4;
      return true;
    }
    if (s_.substr(pos_, 5) == "False") {
      pos_ += 5;
      return false;
    }
    fail("NPY header: expected True or False");
  }
  // "(3, 7)" gives {3, 7}, "(5,)" gives {5} and "()" gives no dimensions, a scalar. A minus sign
  // is not a digit, so negative sizes fail as a bad dimension.
  std::vector<std::int64_t> tuple() {
    expect('(');
    std::vector<std::int64_t> dims;
    for (;;) {
      skip_ws();
      if (peek() == ')') break;
      if (dims.size() >= 8) fail("NPY header: too many dimensions");
      std::int64_t v = 0;
      std::size_t digits = 0;
      while (peek() >= '0' && peek() <= '9') {
        // Fifteen digits stay below 10^15, so the next line cannot overflow 64 bits.
        if (++digits > 15) fail("NPY header: dimension too large");
        v = v * 10 + (peek() - '0');
        ++pos_;
      }
      if (peek() == 'L') ++pos_;  // Python 2 long suffix
      if (digits == 0) fail("NPY header: bad dimension");
      dims.push_back(v);
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      skip_ws();
      if (peek() != ')') fail("NPY header: expected ',' or ')'");
    }
    expect(')');
    return dims;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

struct Dtype {
  char kind;
  int itemsize;
  bool big_endian;
};

// "<f4" gives {'f', 4, false} and ">i2" gives {'i', 2, true}. '=' is taken as little-endian, and a
// two-digit size such as "<c16" already fails on its length.
Dtype parse_descr(const std::string& d) {
  if (d.size() < 2) fail("NPY: unsupported dtype '" + d + "'");
  char order = d[0];
  std::string rest = d.substr(1);
  if (order != '<' && order != '>' && order != '|' && order != '=')
    fail("NPY: unsupported dtype '" + d + "'");
  if (rest.size() != 2) fail("NPY: unsupported dtype '" + d + "'");
  char kind = rest[0];
  int size = rest[1] - '0';
  bool ok = (kind == 'f' && (size == 4 || size == 8)) ||
            ((kind == 'i' || kind == 'u') && (size == 1 || size == 2 || size == 4 || size == 8)) ||
            (kind == 'b' && size == 1);
  if (!ok) fail("NPY: unsupported dtype '" + d + "' (not a plain numeric array)");
  // Single bytes have no order, so they are not marked for swapping.
  return {kind, size, order == '>' && size > 1};
}

// The product of the dimensions, 1 for a scalar and 0 once a dimension is 0.
std::uint64_t element_count(const std::vector<std::int64_t>& shape) {
  std::uint64_t n = 1;
  for (auto d : shape) {
    if (d < 0) fail("NPY: negative dimension");
    // Dividing the limit tests the product before it is formed, so the multiplication below cannot
    // wrap around.
    if (d != 0 && n > kMaxMemberBytes / static_cast<std::uint64_t>(d)) fail("NPY: array too large");
    n *= static_cast<std::uint64_t>(d);
  }
  return n;
}

// Turns Fortran-ordered data of any rank into C order.
std::vector<std::uint8_t> fortran_to_c(const std::vector<std::uint8_t>& src,
                                       const std::vector<std::int64_t>& shape, int itemsize) {
  std::size_t n = src.size() / itemsize;
  std::vector<std::uint8_t> out(src.size());
  std::vector<std::int64_t> idx(shape.size(), 0);
  for (std::size_t f = 0; f < n; ++f) {
    // idx is the multi-index of Fortran position f (first axis fastest).
    std::size_t c = 0;
    // Folds the index into a row-major position. With shape (2, 3), Fortran position 1 has index
    // (1, 0) and goes to (0 * 2 + 1) * 3 + 0 = 3.
    for (std::size_t k = 0; k < shape.size(); ++k) c = c * shape[k] + idx[k];
    std::memcpy(&out[c * itemsize], &src[f * itemsize], itemsize);
    // Counts like an odometer whose first wheel is fastest: for shape (2, 3) the index runs (0,0),
    // (1,0), (0,1), (1,1) and so on, each wrap carrying into the next axis.
    for (std::size_t k = 0; k < shape.size(); ++k) {
      if (++idx[k] < shape[k]) break;
      idx[k] = 0;
    }
  }
  return out;
}

}  // namespace

// The bytes need only cover the header, so a prefix of the file will do; comparing data_bytes with
// what is really there is left to the caller.
NpyHeader parse_npy_header(const std::uint8_t* bytes, std::size_t size) {
  if (size < 10 || std::memcmp(bytes, kMagic, kMagicLen) != 0) fail("not an NPY array (bad magic)");
  int major = bytes[6];
  std::size_t hlen = 0, pre = 0;
  if (major == 1) {
    hlen = bytes[8] | (bytes[9] << 8);
    pre = 10;
  } else if (major == 2 || major == 3) {
    if (size < 12) fail("NPY: truncated header");
    // The casts widen each byte before its shift; as a plain int, a top byte of 128 or more would
    // be shifted into the sign bit.
    hlen = static_cast<std::size_t>(bytes[8]) | (static_cast<std::size_t>(bytes[9]) << 8) |
           (static_cast<std::size_t>(bytes[10]) << 16) |
           (static_cast<std::size_t>(bytes[11]) << 24);
    pre = 12;
  } else {
    fail("NPY: unsupported format version " + std::to_string(major));
  }
  if (hlen > kMaxHeaderBytes || pre + hlen > size) fail("NPY: truncated header");
  std::string_view text(reinterpret_cast<const char*>(bytes + pre), hlen);
  auto h = HeaderParser(text).parse();
  const Dtype d = parse_descr(h.descr);
  NpyHeader out{d.kind, d.itemsize, d.big_endian, h.fortran, h.shape, pre + hlen, 0};
  // The count is at most kMaxMemberBytes and an item at most 8 bytes, so this fits 64 bits; the
  // limit is then applied again in bytes.
  out.data_bytes = element_count(h.shape) * static_cast<std::uint64_t>(out.itemsize);
  if (out.data_bytes > kMaxMemberBytes) fail("NPY: array too large");
  return out;
}

// Expects exactly h.data_bytes bytes, since fortran_to_c places elements by the shape. Swapping
// and reordering are independent steps, and the result needs neither flag any more.
NpyArray npy_from_header(const NpyHeader& h, std::vector<std::uint8_t> data) {
  if (h.big_endian) {
    for (std::size_t i = 0; i + h.itemsize <= data.size(); i += h.itemsize)
      std::reverse(data.begin() + i, data.begin() + i + h.itemsize);
  }
  // With fewer than two dimensions both orders are the same, so the copy is spared.
  if (h.fortran && h.shape.size() > 1) data = fortran_to_c(data, h.shape, h.itemsize);
  NpyArray a;
  a.kind = h.kind;
  a.itemsize = h.itemsize;
  a.shape = h.shape;
  a.data = std::move(data);
  return a;
}

// Tells only how far to read: any version but 1 gets the 12-byte layout, and parse_npy_header does
// the real checks of version and length.
std::size_t npy_header_end(const std::uint8_t* prefix, std::size_t size) {
  if (size < 12 || std::memcmp(prefix, kMagic, kMagicLen) != 0) return 0;
  if (prefix[6] == 1) return 10 + (prefix[8] | (prefix[9] << 8));
  return 12 + (static_cast<std::size_t>(prefix[8]) | (static_cast<std::size_t>(prefix[9]) << 8) |
               (static_cast<std::size_t>(prefix[10]) << 16));
}

namespace {
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

// ---- NpyArray ---------------------------------------------------------------

std::size_t NpyArray::count() const {
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

std::string NpyArray::descr() const {
  // One-byte types take '|' because they have no byte order: "|u1", but "<f4". parse_descr accepts
  // both forms.
  return std::string(itemsize == 1 ? "|" : "<") + kind + std::to_string(itemsize);
}

// Does not check i, which must be below count(). 64-bit integers beyond 2^53 are rounded to the
// nearest double.
double NpyArray::at(std::size_t i) const {
  const std::uint8_t* p = data.data() + i * itemsize;
  // The argument serves only to pick the type; memcpy reads the bytes without relying on their
  // alignment.
  auto load = [p](auto tag) {
    decltype(tag) v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<double>(v);
  };
  switch (kind) {
    case 'f':
      return itemsize == 4 ? load(float{}) : load(double{});
    case 'b':
      return p[0] ? 1.0 : 0.0;
    case 'i':
      switch (itemsize) {
        case 1:
          return load(std::int8_t{});
        case 2:
          return load(std::int16_t{});
        case 4:
          return load(std::int32_t{});
        default:
          return load(std::int64_t{});
      }
    default:
      switch (itemsize) {
        case 1:
          return load(std::uint8_t{});
        case 2:
          return load(std::uint16_t{});
        case 4:
          return load(std::uint32_t{});
        default:
          return load(std::uint64_t{});
      }
  }
}

NpyArray npy_f4_matrix(const float* values, std::int64_t rows, std::int64_t cols) {
  NpyArray a;
  a.kind = 'f';
  a.itemsize = 4;
  a.shape = {rows, cols};
  a.data.resize(static_cast<std::size_t>(rows * cols) * 4);
  // memcpy must not be given null pointers even for zero bytes, so `values` may be null when the
  // matrix is empty.
  if (!a.data.empty()) std::memcpy(a.data.data(), values, a.data.size());
  return a;
}

// The shape stays empty, which marks a scalar with a count of 1.
NpyArray npy_scalar_i4(std::int32_t v) {
  NpyArray a;
  a.kind = 'i';
  a.itemsize = 4;
  a.data.resize(4);
  std::memcpy(a.data.data(), &v, 4);
  return a;
}

NpyArray npy_scalar_f8(double v) {
  NpyArray a;
  a.kind = 'f';
  a.itemsize = 8;
  a.data.resize(8);
  std::memcpy(a.data.data(), &v, 8);
  return a;
}

std::vector<std::uint8_t> encode_npy(const NpyArray& a) {
  std::string shape = "(";
  for (std::size_t i = 0; i < a.shape.size(); ++i) {
    shape += std::to_string(a.shape[i]);
    // A one-element Python tuple needs its comma: "(5,)", while two dimensions give "(3, 7)".
    if (a.shape.size() == 1 || i + 1 < a.shape.size()) shape += ",";
    if (i + 1 < a.shape.size()) shape += " ";
  }
  shape += ")";
  std::string dict =
      "{'descr': '" + a.descr() + "', 'fortran_order': False, 'shape': " + shape + ", }";
  // Pad with spaces so that the data starts on a 64-byte boundary, ending in '\n'.
  std::size_t total = kMagicLen + 4 + dict.size() + 1;
  // For "<f4" and shape (3, 7) the dict has 59 characters, so total is 70, 58 spaces are added and
  // the data starts at byte 128. The outer remainder turns a padding of 64 into none.
  dict.append((64 - total % 64) % 64, ' ');
  dict += '\n';
  std::vector<std::uint8_t> out(kMagic, kMagic + kMagicLen);
  out.push_back(1);
  out.push_back(0);
  // The length covers the padding and the newline, so it can be written only after both are in
  // place.
  put_le(out, dict.size(), 2);
  out.insert(out.end(), dict.begin(), dict.end());
  out.insert(out.end(), a.data.begin(), a.data.end());
  return out;
}

NpyArray decode_npy(const std::uint8_t* bytes, std::size_t size) {
  NpyHeader h = parse_npy_header(bytes, size);
  // Equality refuses cut-off data and trailing bytes alike, and keeps the copy below inside the
  // image.
  if (h.data_offset + h.data_bytes != size) fail("NPY: data size does not match its header");
  return npy_from_header(h, std::vector<std::uint8_t>(bytes + h.data_offset, bytes + size));
}
}  // namespace mmt
