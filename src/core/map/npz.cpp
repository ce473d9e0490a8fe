/*
 * Reads and writes ZIP archives of NPY members through libzip. Opening a file or a memory buffer
 * gives a raw handle that index_archive takes over and lists by entry name in Impl. Each get looks
 * a name up there and has read_member unpack and check that one member, while read_npz and
 * read_npz_buffer do so for the whole archive. write_npz encodes its arrays in memory, registers
 * them with libzip and leaves the actual writing to zip_close. Errors that libzip reports come out
 * as NpzError.
 */
#include "core/map/npz.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <zip.h>

#include "core/errors.h"

namespace mmt {
namespace {

// Counts all members, .npy or not, and so bounds the index built on opening.
constexpr zip_int64_t kMaxMembers = 4096;
// DEFLATE cannot expand by more than about 1032:1; a member that claims more
// than this is hostile, and refusing it bounds what a small file can allocate.
constexpr std::uint64_t kMaxDeflateRatio = 1100;

[[noreturn]] void fail(const std::string& what) { throw NpzError(what); }

// ---- libzip helpers -------------------------------------------------------

struct ZipCloser {
  // zip_discard drops pending changes, so when write_npz throws, its archive is closed without
  // being written.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// The message belongs to `err`, so it is copied into a string before zip_error_fini releases it.
std::string zip_error_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string msg = zip_error_strerror(&err);
  zip_error_fini(&err);
  return msg;
}

// Reads up to `n` bytes; fewer only at the member's end.
std::size_t read_some(zip_file_t* f, std::uint8_t* dst, std::uint64_t n, const std::string& name) {
  std::uint64_t got = 0;
  // zip_fread may return fewer bytes than asked for before the end, so a short count alone does
  // not end the loop; 0 does.
  while (got < n) {
    zip_int64_t r = zip_fread(f, dst + got, n - got);
    if (r < 0) fail("member " + name + ": " + zip_error_strerror(zip_file_get_error(f)));
    if (r == 0) break;
    got += static_cast<std::uint64_t>(r);
  }
  return static_cast<std::size_t>(got);
}

// Checks the sizes the archive states before allocating, and the array header before making room
// for the data, so a bad member fails early.
NpyArray read_member(zip_t* za, zip_uint64_t index, const std::string& name) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0) fail("member " + name + ": cannot stat");
  // libzip marks in `valid` which fields it filled in; the sizes mean nothing without their bits.
  if ((st.valid & ZIP_STAT_SIZE) == 0 || (st.valid & ZIP_STAT_COMP_SIZE) == 0)
    fail("member " + name + ": size unknown");
  if (st.size > kNpyMaxBytes) fail("member " + name + ": too large");
  // 1000 stored bytes may claim up to 1000 * 1100 + 4096 = 1104096. The constant leaves room for
  // very small members.
  if (st.size > st.comp_size * kMaxDeflateRatio + 4096)
    fail("member " + name + ": implausible compression ratio");

  ZipFilePtr f(zip_fopen_index(za, index, 0));
  if (!f) fail("member " + name + ": " + zip_strerror(za));

  // The header is small; read a bounded prefix first, then exactly the data.
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(st.size, 4096)));
  std::size_t got = read_some(f.get(), head.data(), head.size(), name);
  head.resize(got);
  // A result of 0, for a non-NPY or very short member, falls through to parse_npy_header, which
  // throws the fitting error.
  if (const std::size_t hlen = npy_header_end(head.data(), head.size())) {
    // Only a header longer than the prefix needs a second read. The other two conditions bound the
    // resize; when one fails, parse_npy_header finds the header cut off and throws.
    if (hlen > head.size() && hlen <= kNpyMaxHeaderBytes + 12 && hlen <= st.size) {
      std::size_t old = head.size();
      head.resize(hlen);
      std::size_t more = read_some(f.get(), head.data() + old, hlen - old, name);
      head.resize(old + more);
    }
  }
  NpyHeader h = parse_npy_header(head.data(), head.size());
  // Ties the array's size to the member's size, which has passed the limits above, before the data
  // buffer is allocated.
  if (h.data_offset + h.data_bytes != st.size)
    fail("member " + name + ": size does not match its array header");

  std::vector<std::uint8_t> data(static_cast<std::size_t>(h.data_bytes));
  // Cannot go below zero, as parse_npy_header has made sure that the header lies within head. For
  // a 10000-byte member with a 128-byte header, 4096 - 128 = 3968 data bytes are already here and
  // 5904 remain to be read.
  std::size_t already = head.size() - h.data_offset;
  if (!data.empty())  // an empty array has no buffer to copy into
    std::memcpy(data.data(), head.data() + h.data_offset,
                std::min<std::size_t>(already, data.size()));
  if (already < data.size()) {
    std::size_t need = data.size() - already;
    if (read_some(f.get(), data.data() + already, need, name) != need)
      fail("member " + name + ": truncated data");
  }
  std::uint8_t extra;
  // Asking for one byte more shows that the stream ends where the header says. Reaching the end is
  // also what makes libzip compare the member's checksum.
  if (read_some(f.get(), &extra, 1, name) != 0) fail("member " + name + ": trailing data");
  return npy_from_header(h, std::move(data));
}

}  // namespace

// ---- archives ---------------------------------------------------------------

struct NpzReader::Impl {
  ZipPtr za;
  // Keys lack the ".npy" ending. The map is sorted, so entry_names and read_all go by name, not by
  // archive order.
  std::map<std::string, zip_uint64_t> members;  // entry name -> index
  std::vector<std::string> others;              // members that are not .npy
};

NpzReader::NpzReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; in the header the unique_ptr could not delete it.
NpzReader::~NpzReader() = default;
// A reader that was moved from has no Impl, and the methods do not check for that, so it may only
// be destroyed.
NpzReader::NpzReader(NpzReader&&) noexcept = default;

namespace {
std::unique_ptr<NpzReader::Impl> index_archive(zip_t* raw);
}

NpzReader NpzReader::open(const std::filesystem::path& path) {
  int err = 0;
  // ZIP_CHECKCONS has libzip run extra consistency checks on the archive while opening it.
  zip_t* za = zip_open(path.string().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) fail("not a readable NPZ archive: " + zip_error_text(err));
  return NpzReader(index_archive(za));
}

NpzReader NpzReader::open_buffer(const void* data, std::size_t size) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller. libzip reads from it without a copy, so it must stay
  // alive and unchanged as long as the reader.
  zip_source_t* src = zip_source_buffer_create(data, size, 0, &error);
  if (!src) {
    std::string msg = zip_error_strerror(&error);
    zip_error_fini(&error);
    fail(msg);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!za) {
    // An opened archive owns its source, but after a failed open it is still ours to free.
    zip_source_free(src);
    std::string msg = zip_error_strerror(&error);
    zip_error_fini(&error);
    fail("not a readable NPZ archive: " + msg);
  }
  zip_error_fini(&error);
  return NpzReader(index_archive(za));
}

bool NpzReader::has(const std::string& entry) const { return impl_->members.count(entry) > 0; }

// `entry` is the name without ".npy". Nothing is cached, so each call unpacks the member again.
NpyArray NpzReader::get(const std::string& entry) const {
  auto it = impl_->members.find(entry);
  if (it == impl_->members.end()) fail("entry '" + entry + "' is missing");
  return read_member(impl_->za.get(), it->second, entry + ".npy");
}

// Asks only for the sizes the archive states, without unpacking anything; read_member later holds
// the real data to them.
NpzReader::MemberSize NpzReader::member_size(const std::string& entry) const {
  auto it = impl_->members.find(entry);
  if (it == impl_->members.end()) fail("entry '" + entry + "' is missing");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->za.get(), it->second, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
      (st.valid & ZIP_STAT_COMP_SIZE) == 0)
    fail("member " + entry + ".npy: size unknown");
  return {st.comp_size, st.size};
}

std::vector<std::string> NpzReader::entry_names() const {
  std::vector<std::string> names;
  for (const auto& [name, _] : impl_->members) names.push_back(name);
  return names;
}

const std::vector<std::string>& NpzReader::other_members() const { return impl_->others; }

namespace {
std::unique_ptr<NpzReader::Impl> index_archive(zip_t* raw) {
  auto impl = std::make_unique<NpzReader::Impl>();
  // From here the handle belongs to impl, so a fail below also closes the archive.
  impl->za.reset(raw);
  zip_int64_t n = zip_get_num_entries(raw, 0);
  if (n < 0) fail("cannot list archive members");
  if (n > kMaxMembers) fail("too many archive members");
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* cname = zip_get_name(raw, static_cast<zip_uint64_t>(i), 0);
    if (!cname) fail("archive member without a name");
    std::string name = cname;
    // "anchors.npy" is indexed as "anchors"; a member called just ".npy" has no entry name and
    // goes to the others.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".npy") == 0) {
      // Of two members with the same name, the later one is kept.
      impl->members.insert_or_assign(name.substr(0, name.size() - 4), static_cast<zip_uint64_t>(i));
    } else {
      impl->others.push_back(name);
    }
  }
  return impl;
}

NpzEntries read_all(const NpzReader& reader, const std::vector<std::string>& others) {
  // Tested first, so that a foreign member fails the read before any array is unpacked.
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
  // libzip gets pointers into the inner buffers; with the room reserved, the outer vector does not
  // regrow while they are in use.
  images.reserve(entries.size());
  for (const auto& [name, array] : entries) {
    images.push_back(encode_npy(array));
    const auto& img = images.back();
    zip_source_t* src = zip_source_buffer(za.get(), img.data(), img.size(), 0);
    if (!src) fail(zip_strerror(za.get()));
    std::string member = name + ".npy";
    // On success the archive owns the source, on failure it must be freed here. No overwrite flag
    // is passed, so a repeated entry name is an error.
    zip_int64_t idx = zip_file_add(za.get(), member.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      fail(zip_strerror(za.get()));
    }
    // Level 1: descriptors compress nearly as well as at the default level, several times faster.
    if (zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1) != 0)
      fail(zip_strerror(za.get()));
  }
  // The compression and the writing happen here, reading from `images`. If it fails, the handle
  // stays open and ZipPtr discards it.
  if (zip_close(za.get()) != 0) fail(zip_strerror(za.get()));
  // A successful zip_close has freed the handle, so ZipPtr must let go of it or it would be
  // discarded a second time.
  za.release();
}

}  // namespace mmt
