/*
 * Turns numeric arrays into NPY images and back, and moves them in and out of ZIP archives through
 * libzip. Opening an archive only indexes its members by name; the bytes are inflated when an
 * entry is asked for, then pass through header parsing, size checks, byte swapping and reordering
 * until they are row-major and little-endian. Decoding a bare NPY image joins that path at the
 * header step. Writing runs the other way: arrays are encoded, the buffers are handed to libzip,
 * and closing the archive does the compression and output. Format, limit and libzip failures
 * surface as NpzError.
 */
#include "npz.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <zip.h>

namespace mmt {
namespace {

// The array also holds a terminating zero byte, so comparisons and copies go by kMagicLen and not
// by sizeof.
constexpr char kMagic[] = "\x93NUMPY";
constexpr std::size_t kMagicLen = 6;
// Far above any anchor table (10^6 anchors are 0.5 GB) and far below what
// would hurt the machine.
constexpr std::uint64_t kMaxMemberBytes = 4ull << 30;
// A version 1 length field has 16 bits and tops out at 65535, so this limit can only bite on the
// 32-bit lengths of versions 2 and 3.
constexpr std::uint64_t kMaxHeaderBytes = 1u << 16;
constexpr zip_int64_t kMaxMembers = 4096;
// DEFLATE cannot expand by more than about 1032:1; a member that claims more
// than this is hostile, and refusing it bounds what a small file can allocate.
constexpr std::uint64_t kMaxDeflateRatio = 1100;

// Being noreturn lets value-returning functions such as boolean() end in a call to it.
[[noreturn]] void fail(const std::string& what) { throw NpzError(what); }

// ---- NPY header: a Python dict literal such as
// {'descr': '<f4', 'fortran_order': False, 'shape': (3, 7), }
class HeaderParser {
 public:
  // Keeps a view and not a copy, so the text must outlive the parser. The position is not reset,
  // so one parser serves one parse() call.
  explicit HeaderParser(std::string_view text) : s_(text) {}

  struct Header {
    std::string descr;
    bool fortran = false;
    std::vector<std::int64_t> shape;
    // These flags tell an absent key from one whose value equals the default: a scalar's shape ()
    // leaves the vector empty, yet has_shape is true.
    bool has_descr = false, has_order = false, has_shape = false;
  };

  // Keys may come in any order, and a repeated key overwrites the earlier value. Scanning stops at
  // the closing brace, so the padding spaces and newline behind it are not examined.
  Header parse() {
    Header h;
    expect('{');
    for (;;) {
      skip_ws();
      // Tested at the top of the loop so that a trailing comma is accepted: after ", }" the
      // continue below lands here and ends the dict.
      if (peek() == '}') break;
      std::string key = quoted();
      expect(':');
      skip_ws();
      if (key == "descr") {
        // numpy writes a structured dtype as a list of fields, so a value that does not open with
        // a quote gets this more specific message instead of the one from quoted().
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
  // Yields '\0' at the end of the text, which matches no expected character, so truncated input
  // falls into the callers' failure branches without separate bounds checks.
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
  // Accepts either quote character but no escapes: the string ends at the next quote of the same
  // kind. More than 64 characters between the quotes is a failure.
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
  // Does not skip whitespace itself, so the caller must stand on the first letter.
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
  // "()" gives an empty vector, meaning a scalar, and "(3,)" gives {3}, because the closing
  // parenthesis is tested again after each comma.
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
        // Fifteen digits keep v below 10^15, so the multiplication by ten cannot overflow 64 bits.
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

// Splits a descriptor into byte order, kind and size: '>f8' becomes {'f', 8, true} and '|b1'
// becomes {'b', 1, false}. Requiring exactly two characters after the order mark excludes longer
// forms such as string types with a two-digit length.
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
  // A single byte has no order, so '>i1' is not marked for swapping. The marks '=' and '|' are
  // treated as little-endian.
  return {kind, size, order == '>' && size > 1};
}

// The product of the dimensions: (3, 7) gives 21, an empty shape gives 1, and a zero dimension
// makes it 0.
std::uint64_t element_count(const std::vector<std::int64_t>& shape) {
  std::uint64_t n = 1;
  for (auto d : shape) {
    if (d < 0) fail("NPY: negative dimension");
    // Dividing the limit instead of multiplying first keeps the test itself from overflowing. It
    // holds n to at most 2^32, so the caller can multiply by an item size of up to 8 in 64 bits.
    if (d != 0 && n > kMaxMemberBytes / static_cast<std::uint64_t>(d)) fail("NPY: array too large");
    n *= static_cast<std::uint64_t>(d);
  }
  return n;
}

// Turns Fortran-ordered data of any rank into C order.
std::vector<std::uint8_t> fortran_to_c(const std::vector<std::uint8_t>& src,
                                       const std::vector<std::int64_t>& shape, int itemsize) {
  // Counts elements, not bytes; an empty array gives 0 and the loop below does not run.
  std::size_t n = src.size() / itemsize;
  std::vector<std::uint8_t> out(src.size());
  std::vector<std::int64_t> idx(shape.size(), 0);
  for (std::size_t f = 0; f < n; ++f) {
    // idx is the multi-index of Fortran position f (first axis fastest).
    std::size_t c = 0;
    // Row-major position of idx. For shape (2, 3), Fortran position 1 has idx (1, 0) and lands at
    // 1 * 3 + 0 = 3.
    for (std::size_t k = 0; k < shape.size(); ++k) c = c * shape[k] + idx[k];
    std::memcpy(&out[c * itemsize], &src[f * itemsize], itemsize);
    for (std::size_t k = 0; k < shape.size(); ++k) {
      // Advances idx like an odometer: an axis that reaches its size returns to 0 and carries into
      // the next. For shape (2, 3), (1, 0) is followed by (0, 1).
      if (++idx[k] < shape[k]) break;
      idx[k] = 0;
    }
  }
  return out;
}

// data_offset counts from the first magic byte. data_bytes is computed from the shape and dtype,
// not measured, so callers must compare the sum of the two with the real size before using the
// data.
struct ParsedHeader {
  Dtype dtype;
  bool fortran;
  std::vector<std::int64_t> shape;
  std::size_t data_offset;
  std::uint64_t data_bytes;
};

// Reads only the prefix and the dict, so it also works on a buffer that holds just the start of an
// array. The minor version byte is not looked at.
ParsedHeader parse_npy_header(const std::uint8_t* bytes, std::size_t size) {
  if (size < 10 || std::memcmp(bytes, kMagic, kMagicLen) != 0) fail("not an NPY array (bad magic)");
  int major = bytes[6];
  std::size_t hlen = 0, pre = 0;
  if (major == 1) {
    hlen = bytes[8] | (bytes[9] << 8);
    pre = 10;
  } else if (major == 2 || major == 3) {
    if (size < 12) fail("NPY: truncated header");
    hlen = static_cast<std::size_t>(bytes[8]) | (static_cast<std::size_t>(bytes[9]) << 8) |
           (static_cast<std::size_t>(bytes[10]) << 16) |
           (static_cast<std::size_t>(bytes[11]) << 24);
    pre = 12;
  } else {
    fail("NPY: unsupported format version " + std::to_string(major));
  }
  // The length limit is tested first, so pre + hlen is a small sum by the time it is compared.
  // Past this line the dict lies wholly inside the buffer, which the view below relies on.
  if (hlen > kMaxHeaderBytes || pre + hlen > size) fail("NPY: truncated header");
  std::string_view text(reinterpret_cast<const char*>(bytes + pre), hlen);
  auto h = HeaderParser(text).parse();
  ParsedHeader out{parse_descr(h.descr), h.fortran, h.shape, pre + hlen, 0};
  out.data_bytes = element_count(h.shape) * static_cast<std::uint64_t>(out.dtype.itemsize);
  if (out.data_bytes > kMaxMemberBytes) fail("NPY: array too large");
  return out;
}

NpyArray build_array(const ParsedHeader& h, std::vector<std::uint8_t> data) {
  // Reverses the bytes of each element in place, giving the little-endian layout that NpyArray
  // promises.
  if (h.dtype.big_endian) {
    for (std::size_t i = 0; i + h.dtype.itemsize <= data.size(); i += h.dtype.itemsize)
      std::reverse(data.begin() + i, data.begin() + i + h.dtype.itemsize);
  }
  // With one axis or none, Fortran and C order are the same, so the extra copy is skipped.
  if (h.fortran && h.shape.size() > 1) data = fortran_to_c(data, h.shape, h.dtype.itemsize);
  NpyArray a;
  a.kind = h.dtype.kind;
  a.itemsize = h.dtype.itemsize;
  a.shape = h.shape;
  a.data = std::move(data);
  return a;
}

// ---- libzip helpers -------------------------------------------------------

struct ZipCloser {
  // Discarding closes the handle without writing pending changes, so an exception during a write
  // drops the new archive instead of committing it.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

std::string zip_error_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  // The text is copied before zip_error_fini because the returned pointer can refer to storage
  // that call frees.
  std::string msg = zip_error_strerror(&err);
  zip_error_fini(&err);
  return msg;
}

// Reads up to `n` bytes; fewer only at the member's end.
std::size_t read_some(zip_file_t* f, std::uint8_t* dst, std::uint64_t n, const std::string& name) {
  std::uint64_t got = 0;
  // One zip_fread may deliver less than was asked for, so it is repeated until n bytes have
  // arrived or it returns 0 at the member's end.
  while (got < n) {
    zip_int64_t r = zip_fread(f, dst + got, n - got);
    if (r < 0) fail("member " + name + ": " + zip_error_strerror(zip_file_get_error(f)));
    if (r == 0) break;
    got += static_cast<std::uint64_t>(r);
  }
  return static_cast<std::size_t>(got);
}

// Works from the cheapest check to the dearest: directory sizes, then the header, and only then an
// allocation for the full data.
NpyArray read_member(zip_t* za, zip_uint64_t index, const std::string& name) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0) fail("member " + name + ": cannot stat");
  if ((st.valid & ZIP_STAT_SIZE) == 0 || (st.valid & ZIP_STAT_COMP_SIZE) == 0)
    fail("member " + name + ": size unknown");
  if (st.size > kMaxMemberBytes) fail("member " + name + ": too large");
  // 1000 compressed bytes may claim at most 1000 * 1100 + 4096 = 1,104,096 bytes. The constant
  // term leaves slack for very small members.
  if (st.size > st.comp_size * kMaxDeflateRatio + 4096)
    fail("member " + name + ": implausible compression ratio");

  ZipFilePtr f(zip_fopen_index(za, index, 0));
  if (!f) fail("member " + name + ": " + zip_strerror(za));

  // The header is small; read a bounded prefix first, then exactly the data.
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(st.size, 4096)));
  std::size_t got = read_some(f.get(), head.data(), head.size(), name);
  head.resize(got);
  if (got >= 12 && std::memcmp(head.data(), kMagic, kMagicLen) == 0) {
    // Here hlen includes the 10 or 12 bytes before the dict. The fourth length byte is left out:
    // if it is nonzero, the header is at least 16 MiB and parse_npy_header refuses it.
    std::size_t hlen =
        head[6] == 1
            ? (10 + (head[8] | (head[9] << 8)))
            : (12 + (static_cast<std::size_t>(head[8]) | (static_cast<std::size_t>(head[9]) << 8) |
                     (static_cast<std::size_t>(head[10]) << 16)));
    // Tops up the prefix when the header outgrows it: a version 1 length of 5000 gives 5010, so
    // 914 more bytes are read. Lengths outside these limits are left as they are, for
    // parse_npy_header to reject.
    if (hlen > head.size() && hlen <= kMaxHeaderBytes + 12 && hlen <= st.size) {
      std::size_t old = head.size();
      head.resize(hlen);
      std::size_t more = read_some(f.get(), head.data() + old, hlen - old, name);
      // Shrinks to what really arrived, so that a short read is reported as a truncated header and
      // not parsed as zero bytes.
      head.resize(old + more);
    }
  }
  ParsedHeader h = parse_npy_header(head.data(), head.size());
  // An exact match is required, and before the data buffer is allocated, so the shape cannot ask
  // for more than the member declares.
  if (h.data_offset + h.data_bytes != st.size)
    fail("member " + name + ": size does not match its array header");

  std::vector<std::uint8_t> data(static_cast<std::size_t>(h.data_bytes));
  // Data bytes that came along with the prefix. With a 128-byte header and 512,000 data bytes, the
  // first 4096 bytes hold 3968 of them, leaving 508,032 to read.
  std::size_t already = head.size() - h.data_offset;
  std::memcpy(data.data(), head.data() + h.data_offset,
              std::min<std::size_t>(already, data.size()));
  if (already < data.size()) {
    std::size_t need = data.size() - already;
    if (read_some(f.get(), data.data() + already, need, name) != need)
      fail("member " + name + ": truncated data");
  }
  std::uint8_t extra;
  // Asking for one byte more confirms that the stream ends where the directory says. It also
  // brings libzip to the end of the member, where it checks the CRC.
  if (read_some(f.get(), &extra, 1, name) != 0) fail("member " + name + ": trailing data");
  return build_array(h, std::move(data));
}

// Appends the lowest byte first: 300 in two bytes becomes 0x2C, 0x01. Higher bytes that do not fit
// are dropped.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// ---- NpyArray ---------------------------------------------------------------

std::size_t NpyArray::count() const {
  // Starts at 1 so that a scalar, whose shape is empty, counts as one element.
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

std::string NpyArray::descr() const {
  return std::string(itemsize == 1 ? "|" : "<") + kind + std::to_string(itemsize);
}

// Does not check i, which must be below count(). Integers beyond 2^53 in magnitude may be rounded,
// since a double cannot hold them all.
double NpyArray::at(std::size_t i) const {
  const std::uint8_t* p = data.data() + i * itemsize;
  // The argument only selects the type. Copying through memcpy avoids reading a wider type from a
  // byte buffer through a cast pointer.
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
    // Handles the unsigned kind, and also takes in a kind character not listed above.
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

// Copies rows * cols floats, which must lie contiguously in row-major order. For an empty matrix,
// values is not read.
NpyArray npy_f4_matrix(const float* values, std::int64_t rows, std::int64_t cols) {
  NpyArray a;
  a.kind = 'f';
  a.itemsize = 4;
  a.shape = {rows, cols};
  a.data.resize(static_cast<std::size_t>(rows * cols) * 4);
  if (!a.data.empty()) std::memcpy(a.data.data(), values, a.data.size());
  return a;
}

// The shape stays empty, which is what marks a scalar; encode_npy then writes it as "()".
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
    // One dimension needs the trailing comma, as in "(3,)", because Python reads "(3)" as a plain
    // number. Two dimensions come out as "(3, 7)".
    if (a.shape.size() == 1 || i + 1 < a.shape.size()) shape += ",";
    if (i + 1 < a.shape.size()) shape += " ";
  }
  shape += ")";
  std::string dict =
      "{'descr': '" + a.descr() + "', 'fortran_order': False, 'shape': " + shape + ", }";
  // Pad with spaces so that the data starts on a 64-byte boundary, ending in '\n'.
  std::size_t total = kMagicLen + 4 + dict.size() + 1;
  // The total covers magic, version, length field, dict and newline. A 64-character dict gives 6 +
  // 4 + 64 + 1 = 75, so 53 spaces bring the data to offset 128. The outer modulo yields no padding
  // when the total is already a multiple of 64.
  dict.append((64 - total % 64) % 64, ' ');
  dict += '\n';
  std::vector<std::uint8_t> out(kMagic, kMagic + kMagicLen);
  out.push_back(1);
  out.push_back(0);
  put_le(out, dict.size(), 2);
  out.insert(out.end(), dict.begin(), dict.end());
  out.insert(out.end(), a.data.begin(), a.data.end());
  return out;
}

NpyArray decode_npy(const std::uint8_t* bytes, std::size_t size) {
  ParsedHeader h = parse_npy_header(bytes, size);
  // Both missing and surplus bytes are failures, and checking first keeps the range copied below
  // inside the input.
  if (h.data_offset + h.data_bytes != size) fail("NPY: data size does not match its header");
  return build_array(h, std::vector<std::uint8_t>(bytes + h.data_offset, bytes + size));
}

// ---- archives ---------------------------------------------------------------

struct NpzReader::Impl {
  // Owns the archive for as long as the reader lives. Reads go through this one handle even though
  // get() is const, so calls on the same reader must not overlap between threads.
  ZipPtr za;
  std::map<std::string, zip_uint64_t> members;  // entry name -> index
  std::vector<std::string> others;              // members that are not .npy
};

NpzReader::NpzReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NpzReader::~NpzReader() = default;
// A moved-from reader has no Impl and must not be queried, since the lookups dereference it
// unchecked.
NpzReader::NpzReader(NpzReader&&) noexcept = default;

namespace {
// Declared ahead so that both open functions can use it; the definition further down belongs to
// the same unnamed namespace.
std::unique_ptr<NpzReader::Impl> index_archive(zip_t* raw);
}

NpzReader NpzReader::open(const std::filesystem::path& path) {
  int err = 0;
  zip_t* za = zip_open(path.string().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) fail("not a readable NPZ archive: " + zip_error_text(err));
  return NpzReader(index_archive(za));
}

NpzReader NpzReader::open_buffer(const void* data, std::size_t size) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, and it is not copied either, so the caller must
  // keep the data alive and unchanged as long as the reader is used.
  zip_source_t* src = zip_source_buffer_create(data, size, 0, &error);
  if (!src) {
    std::string msg = zip_error_strerror(&error);
    zip_error_fini(&error);
    fail(msg);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!za) {
    // A successful open takes over the source, but a failed one leaves it with the caller, so it
    // is freed only on this branch.
    zip_source_free(src);
    std::string msg = zip_error_strerror(&error);
    zip_error_fini(&error);
    fail("not a readable NPZ archive: " + msg);
  }
  zip_error_fini(&error);
  return NpzReader(index_archive(za));
}

bool NpzReader::has(const std::string& entry) const { return impl_->members.count(entry) > 0; }

// Nothing is cached: each call inflates and checks the member again, so callers should keep the
// result if they need it twice.
NpyArray NpzReader::get(const std::string& entry) const {
  auto it = impl_->members.find(entry);
  if (it == impl_->members.end()) fail("entry '" + entry + "' is missing");
  return read_member(impl_->za.get(), it->second, entry + ".npy");
}

// Names come in the map's sorted order, not in archive order, and without the ".npy" suffix.
std::vector<std::string> NpzReader::entry_names() const {
  std::vector<std::string> names;
  for (const auto& [name, _] : impl_->members) names.push_back(name);
  return names;
}

const std::vector<std::string>& NpzReader::other_members() const { return impl_->others; }

namespace {
std::unique_ptr<NpzReader::Impl> index_archive(zip_t* raw) {
  auto impl = std::make_unique<NpzReader::Impl>();
  // Takes ownership before the first check, so the failures below close the archive as impl is
  // destroyed.
  impl->za.reset(raw);
  zip_int64_t n = zip_get_num_entries(raw, 0);
  if (n < 0) fail("cannot list archive members");
  if (n > kMaxMembers) fail("too many archive members");
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* cname = zip_get_name(raw, static_cast<zip_uint64_t>(i), 0);
    if (!cname) fail("archive member without a name");
    std::string name = cname;
    // The size must exceed 4, so a member named just ".npy" counts among the others instead of
    // becoming an entry with an empty name.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".npy") == 0) {
      // Should a name occur twice, the later index replaces the earlier one.
      impl->members.insert_or_assign(name.substr(0, name.size() - 4), static_cast<zip_uint64_t>(i));
    } else {
      impl->others.push_back(name);
    }
  }
  return impl;
}

NpzEntries read_all(const NpzReader& reader, const std::vector<std::string>& others) {
  // Checked before reading, so an archive with a foreign member is refused without inflating its
  // arrays. Only the first such name is reported.
  if (!others.empty()) fail("archive member " + others.front() + " is not an .npy array");
  NpzEntries out;
  for (const auto& name : reader.entry_names()) out.emplace(name, reader.get(name));
  return out;
}
}  // namespace

NpzEntries read_npz(const std::filesystem::path& path) {
  auto reader = NpzReader::open(path);
  return read_all(reader, reader.other_members());
}

NpzEntries read_npz_buffer(const void* data, std::size_t size) {
  auto reader = NpzReader::open_buffer(data, size);
  return read_all(reader, reader.other_members());
}

void write_npz(const std::filesystem::path& path,
               const std::vector<std::pair<std::string, NpyArray>>& entries) {
  // libzip writes to a temporary file beside `path` and renames it on close,
  // so a failed write never leaves a half-written archive at `path`.
  int err = 0;
  ZipPtr za(zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
  if (!za) fail("cannot create " + path.string() + ": " + zip_error_text(err));

  std::vector<std::vector<std::uint8_t>> images;  // must outlive zip_close
  images.reserve(entries.size());
  for (const auto& [name, array] : entries) {
    images.push_back(encode_npy(array));
    const auto& img = images.back();
    // libzip keeps a pointer to the encoded bytes and reads them when the archive is closed, not
    // here.
    zip_source_t* src = zip_source_buffer(za.get(), img.data(), img.size(), 0);
    if (!src) fail(zip_strerror(za.get()));
    std::string member = name + ".npy";
    // Without an overwrite flag, adding a name that is already present fails, so repeated entry
    // names end in an NpzError.
    zip_int64_t idx = zip_file_add(za.get(), member.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // Only a successful add hands the source to the archive, so a failed one must be undone
      // here.
      zip_source_free(src);
      fail(zip_strerror(za.get()));
    }
    // Level 1: descriptors compress nearly as well as at the default level, several times faster.
    if (zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1) != 0)
      fail(zip_strerror(za.get()));
  }
  // On failure the handle stays valid, so its error text can still be read and ZipCloser then
  // discards it.
  if (zip_close(za.get()) != 0) fail(zip_strerror(za.get()));
  // A successful close has already freed the handle; releasing it keeps ZipCloser from discarding
  // it a second time.
  za.release();
}

}  // namespace mmt
