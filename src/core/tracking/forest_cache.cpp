/*
 * Serves a KD-forest for a set of descriptors, either read back from a cache file or built fresh
 * and then saved there. The request is first summed up as a trailer (tree count, shape and CRC of
 * the descriptors), and a file is handed to FLANN only if its own trailer matches and its index
 * bytes check out. Otherwise the forest is built and written to a temporary file, which gets the
 * trailer and is then renamed over the cache. Failures of the cache end up in the note, while an
 * exception from the build itself reaches the caller.
 */
#include "core/tracking/forest_cache.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/os/c_file_name.h"
#include "core/os/image_file.h"
#include "core/os/output_file.h"
#include "core/tracking/tracking_options.h"

namespace mmt {
namespace fs = std::filesystem;
namespace {

// The trailer after FLANN's bytes, little-endian: magic, version, trees,
// descriptor columns, descriptor rows, the descriptors' CRC-32, the index
// bytes' CRC-32 and count, and the CRC-32 of the trailer before it.
constexpr std::string_view kMagic = "mmt-kdf\n";
// Raise this when the layout changes: decode then rejects older files, and write_forest may still
// replace them because it looks only at the magic.
constexpr std::uint32_t kVersion = 1;
// 8 of magic, 4 + 4 + 4 for version, trees and columns, 8 for rows, 4 + 4 for the two CRCs, 8 for
// the index length and 4 for the trailer's own CRC. The offsets in decode and the order in encode
// must agree with this sum.
constexpr std::size_t kTrailerBytes = 48;
constexpr std::string_view kPartialTag = ".mmt-partial-";

struct Trailer {
  std::uint32_t trees = 0, cols = 0;
  std::uint64_t rows = 0;
  std::uint32_t des_crc = 0, index_crc = 0;
  std::uint64_t index_bytes = 0;
  bool operator==(const Trailer&) const = default;
};

// crc32_z takes a size_t length, so a block is not limited to 32 bits as with crc32.
std::uint32_t crc_of(const void* data, std::size_t n) {
  return static_cast<std::uint32_t>(
      crc32_z(crc32_z(0L, Z_NULL, 0), static_cast<const Bytef*>(data), n));
}

// A matrix with gaps between its rows is fed row by row, leaving the padding out, so the same
// descriptors give the same CRC however they lie in memory.
std::uint32_t crc_of_rows(const cv::Mat& des) {
  if (des.isContinuous()) return crc_of(des.data, des.total() * des.elemSize());
  uLong crc = crc32_z(0L, Z_NULL, 0);
  for (int r = 0; r < des.rows; ++r) crc = crc32_z(crc, des.ptr(r), des.cols * des.elemSize());
  return static_cast<std::uint32_t>(crc);
}

// index_crc and index_bytes stay 0 here, since they are known only once an index is written; unfit
// relies on that when it compares.
Trailer trailer_for(const cv::Mat& des, int trees) {
  Trailer t;
  t.trees = static_cast<std::uint32_t>(trees);
  t.cols = static_cast<std::uint32_t>(des.cols);
  t.rows = static_cast<std::uint64_t>(des.rows);
  t.des_crc = crc_of_rows(des);
  return t;
}

// Lowest byte first, whatever the machine's byte order: 0x0102 in 4 bytes becomes 02 01 00 00.
void put(std::vector<unsigned char>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
std::uint64_t get(const unsigned char* in, int bytes) {
  std::uint64_t v = 0;
  // Widened before the shift, because an int could not be shifted by the 32 to 56 bits the upper
  // bytes need.
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return v;
}

std::vector<unsigned char> encode(const Trailer& t) {
  std::vector<unsigned char> out(kMagic.begin(), kMagic.end());
  put(out, kVersion, 4);
  put(out, t.trees, 4);
  put(out, t.cols, 4);
  put(out, t.rows, 8);
  put(out, t.des_crc, 4);
  put(out, t.index_crc, 4);
  put(out, t.index_bytes, 8);
  // Covers the 44 bytes put so far, the same range decode checks.
  put(out, crc_of(out.data(), out.size()), 4);
  return out;
}

// nullopt unless these are a whole trailer of this version.
std::optional<Trailer> decode(const std::array<unsigned char, kTrailerBytes>& p) {
  if (std::string_view(reinterpret_cast<const char*>(p.data()), kMagic.size()) != kMagic)
    return std::nullopt;
  if (get(&p[44], 4) != crc_of(p.data(), 44) || get(&p[8], 4) != kVersion) return std::nullopt;
  Trailer t;
  t.trees = static_cast<std::uint32_t>(get(&p[12], 4));
  t.cols = static_cast<std::uint32_t>(get(&p[16], 4));
  t.rows = get(&p[20], 8);
  t.des_crc = static_cast<std::uint32_t>(get(&p[28], 4));
  t.index_crc = static_cast<std::uint32_t>(get(&p[32], 4));
  t.index_bytes = get(&p[36], 8);
  return t;
}

// The file's length and its last kTrailerBytes bytes; nullopt when it is
// shorter or cannot be read.
struct FileEnd {
  std::uint64_t size = 0;
  std::array<unsigned char, kTrailerBytes> tail{};
};
std::optional<FileEnd> file_end(const fs::path& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  FileEnd end;
  // Opened at its end, so the position is the length; a failed tellg gives -1 and falls under the
  // size test too.
  const std::streamoff n = in.tellg();
  if (n < static_cast<std::streamoff>(kTrailerBytes)) return std::nullopt;
  end.size = static_cast<std::uint64_t>(n);
  in.seekg(-static_cast<std::streamoff>(kTrailerBytes), std::ios::end);
  in.read(reinterpret_cast<char*>(end.tail.data()), kTrailerBytes);
  if (!in) return std::nullopt;
  return end;
}

// The CRC-32 of the file's first `n` bytes, read a piece at a time (the
// index is tens of megabytes); nullopt when they cannot be read.
std::optional<std::uint32_t> crc_of_file(const fs::path& file, std::uint64_t n) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> piece(1 << 20);
  uLong crc = crc32_z(0L, Z_NULL, 0);
  while (in && n > 0) {
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(n, piece.size()));
    in.read(piece.data(), want);
    if (in.gcount() != want) return std::nullopt;
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<z_size_t>(want));
    n -= static_cast<std::uint64_t>(want);
  }
  // Reached with n above 0 only if the stream failed; a file that could not be opened also ends
  // here, even for n = 0.
  if (!in) return std::nullopt;
  return static_cast<std::uint32_t>(crc);
}

bool ends_in_trailer(const fs::path& file) {
  const std::optional<FileEnd> end = file_end(file);
  return end &&
         std::string_view(reinterpret_cast<const char*>(end->tail.data()), kMagic.size()) == kMagic;
}

// Why the file cannot serve these descriptors, or nullopt when it can: its
// trailer must name them and the index bytes must be whole.
std::optional<std::string> unfit(const fs::path& file, const Trailer& wanted) {
  const std::optional<FileEnd> end = file_end(file);
  const std::optional<Trailer> t = end ? decode(end->tail) : std::nullopt;
  if (!t) return "not a search index file of this version";
  Trailer found = *t;
  // Cleared so that the comparison covers only what the request knows: trees, columns, rows and
  // descriptor CRC.
  found.index_crc = found.index_bytes = 0;
  if (!(found == wanted)) return "built on other anchors";
  // The length is compared first, which spares reading the whole file when it was cut or extended.
  // An unreadable file gives nullopt, which differs from every CRC and so counts as damaged.
  if (t->index_bytes != end->size - kTrailerBytes ||
      crc_of_file(file, t->index_bytes) != t->index_crc)
    return "damaged";
  return std::nullopt;
}

std::unique_ptr<AnchorKdForest> read_forest(const cv::Mat& des, const Trailer& wanted,
                                            const fs::path& file, const std::string& name,
                                            std::string& why) {
  std::error_code ec;
  // A missing file leaves `why` empty, so the note reports a plain save and no unusable file.
  if (!fs::exists(file, ec)) return nullptr;
  const std::optional<std::string> bad = unfit(file, wanted);
  if (bad) {
    why = *bad;
    return nullptr;
  }
  try {
    auto forest = AnchorKdForest::read(des, name);
    if (!forest) why = "FLANN cannot read it";
    return forest;
  } catch (const std::exception& e) {
    why = e.what();
    return nullptr;
  }
}

// FLANN writes its part by name; the trailer follows, then the rename.
void write_forest(const AnchorKdForest& forest, const Trailer& wanted, const fs::path& file) {
  std::error_code ec;
  // Only the magic is asked for here, so a damaged or outdated index may be replaced, but a
  // foreign file at this path is kept.
  if (fs::exists(file, ec) && !ends_in_trailer(file))
    throw std::runtime_error(
        "it exists and is not a search index file; it is left as it is (remove it, or set "
        "SIFT_FOREST_CACHE to false)");
  if (!file.parent_path().empty()) fs::create_directories(file.parent_path());
  remove_stale_temporaries(file, kPartialTag);
  const fs::path temp = temporary_beside(file, kPartialTag);
  const std::optional<std::string> name = c_file_name(temp);
  if (!name) throw std::runtime_error("its path cannot be passed to FLANN");
  try {
    forest.write(*name);
    Trailer t = wanted;
    // Taken before the trailer is appended, so it is the length of FLANN's part alone.
    t.index_bytes = fs::file_size(temp);
    const std::optional<std::uint32_t> crc = crc_of_file(temp, t.index_bytes);
    if (t.index_bytes == 0 || !crc) throw std::runtime_error("FLANN's file cannot be read back");
    t.index_crc = *crc;
    const std::vector<unsigned char> trailer = encode(t);
    {
      std::ofstream out(temp, std::ios::binary | std::ios::app);
      out.write(reinterpret_cast<const char*>(trailer.data()),
                static_cast<std::streamsize>(trailer.size()));
      // Closed before the check so that a failed flush shows up, and before the rename, which
      // Windows may refuse for an open file.
      out.close();
      if (!out) throw std::runtime_error("cannot write " + utf8_text(temp));
    }
    fs::rename(temp, file);
  } catch (...) {
    // The error_code overload cannot throw a filesystem error, so the original exception is the
    // one passed on.
    fs::remove(temp, ec);
    throw;
  }
}

// The same trees on every call, whatever the calling thread drew before.
std::unique_ptr<AnchorKdForest> build_forest(const cv::Mat& des, int trees) {
  // get() waits for the thread, which keeps the captured references valid, and rethrows what the
  // build threw.
  return std::async(std::launch::async,
                    [&] { return std::make_unique<AnchorKdForest>(des, trees); })
      .get();
}

}  // namespace

CachedForest cached_kd_forest(const cv::Mat& des, int trees, const fs::path& file) {
  CachedForest out;
  if (file.empty()) {
    out.forest = build_forest(des, trees);
    return out;
  }
  // The descriptors' CRC-32 (tens of megabytes) once, for the read and the write.
  const Trailer wanted = trailer_for(des, trees);
  std::string why;
  if (const std::optional<std::string> name = c_file_name(file)) {
    out.forest = read_forest(des, wanted, file, *name, why);
    if (out.forest) {
      out.note = "已载入搜索索引缓存: " + utf8_text(file);
      return out;
    }
  }
  // Outside the try: without a forest there is nothing to return, whereas a failed write below
  // still leaves a usable one.
  out.forest = build_forest(des, trees);
  try {
    write_forest(*out.forest, wanted, file);
    out.note = "搜索索引已保存: " + utf8_text(file);
    if (!why.empty()) out.note += "（原文件不可用: " + why + "）";
  } catch (const std::exception& e) {
    out.note = "搜索索引保存失败（不影响运行）: " + utf8_text(file) + ": " + e.what();
  }
  return out;
}

std::optional<CachedForest> full_map_forest(const AnchorAtlas& atlas, const Settings& settings) {
  // A count equal to the threshold already gets a forest.
  if (atlas.anchors.des_big.rows < MatchOptions::from_settings(settings).use_bf_below)
    return std::nullopt;
  return cached_kd_forest(atlas.anchors.des_big, kFullMapForestTrees, atlas.forest_cache);
}

}  // namespace mmt
