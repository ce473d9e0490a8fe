#include "core/map/anchor_cache.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "core/errors.h"
#include "core/map/map_mask.h"
#include "core/map/npz.h"
#include "core/os/file_time.h"
#include "core/os/image_file.h"
#include "core/os/output_file.h"

namespace mmt {
namespace fs = std::filesystem;

std::vector<double> anchor_detail_levels(const Settings& settings) {
  const auto n = setting_int(settings, "SIFT_MAP_DETAIL_LEVELS");
  const double step = setting_real(settings, "SIFT_MAP_DETAIL_STEP");
  std::vector<double> levels;
  double level = 1.0;
  for (std::int64_t i = 0; i < n; ++i) levels.push_back(level *= step);
  return levels;
}

fs::path sift_anchors_cache_path(const Settings& settings) {
  const fs::path out_dir = path_from_utf8(settings.required_text("_OUT"));
  if (settings.flag("SIFT_ANCHORS_AUTO_NAME", true)) {
    const fs::path logic = path_from_utf8(settings.required_text("LOGIC_MAP_PATH"));
    return out_dir / path_from_utf8("sift_anchors_" + utf8_text(logic.stem()) + ".npz");
  }
  auto custom = settings.text_or_none("SIFT_ANCHORS_PATH");
  if (custom && !custom->empty()) return path_from_utf8(*custom);
  return out_dir / "sift_anchors.npz";
}

double _mask_extra_mtime(const Settings& settings) {
  auto p = external_mask_path(settings);
  return p ? file_mtime_seconds(*p) : 0.0;
}

cv::Mat _kp_to_array(const std::vector<cv::KeyPoint>& kps) {
  cv::Mat table(static_cast<int>(kps.size()), 7, CV_32F);
  for (int i = 0; i < table.rows; ++i) {
    const cv::KeyPoint& k = kps[i];
    float* row = table.ptr<float>(i);
    row[0] = k.pt.x;
    row[1] = k.pt.y;
    row[2] = k.size;
    row[3] = k.angle;
    row[4] = k.response;
    row[5] = static_cast<float>(k.octave);
    row[6] = static_cast<float>(k.class_id);
  }
  return table;
}

std::vector<cv::KeyPoint> _array_to_kp(const cv::Mat& table) {
  cv::Mat t;
  table.convertTo(t, CV_64F);
  std::vector<cv::KeyPoint> kps;
  kps.reserve(t.rows);
  for (int i = 0; i < t.rows; ++i) {
    const double* r = t.ptr<double>(i);
    kps.emplace_back(cv::Point2f(static_cast<float>(r[0]), static_cast<float>(r[1])),
                     static_cast<float>(r[2]), static_cast<float>(r[3]), static_cast<float>(r[4]),
                     static_cast<int>(std::trunc(r[5])), static_cast<int>(std::trunc(r[6])));
  }
  return kps;
}

namespace {

// A cache's tables are SIFT data, which DEFLATE packs a few times at most
// (the sample: 2.7 : 1); a member that claims far more is not ours, and
// refusing it bounds what a small file can make the reader allocate.
constexpr std::uint64_t kMaxTableRatio = 64;
constexpr std::uint64_t kMaxScalarBytes = 4096;
// More anchors than any extraction keeps (SIFT_MAP_NFEATURES is at most 10^7).
constexpr std::int64_t kMaxAnchors = 20'000'000;

NpyArray bounded_get(const NpzReader& npz, const std::string& entry, std::uint64_t max_bytes) {
  const auto size = npz.member_size(entry);
  if (size.unpacked > max_bytes)
    throw NpzError("entry '" + entry + "' is " + std::to_string(size.unpacked) +
                   " bytes unpacked, more than a cache of this size can hold");
  return npz.get(entry);
}

NpyArray table_get(const NpzReader& npz, const std::string& entry) {
  const auto size = npz.member_size(entry);
  return bounded_get(npz, entry, size.stored * kMaxTableRatio + kMaxScalarBytes);
}

double scalar_of(const NpzReader& npz, const std::string& entry) {
  NpyArray a = bounded_get(npz, entry, kMaxScalarBytes);
  if (a.count() != 1)
    throw NpzError("entry '" + entry + "' must hold exactly one value, not " +
                   std::to_string(a.count()));
  return a.at(0);
}

std::int64_t whole_scalar_of(const NpzReader& npz, const std::string& entry) {
  double v = scalar_of(npz, entry);
  if (!std::isfinite(v) || std::fabs(v) > 9.0e18)
    throw NpzError("entry '" + entry + "' is not a whole number");
  return static_cast<std::int64_t>(std::trunc(v));
}

// A 2-D table as a cv::Mat of the given element type (CV_32F or CV_64F).
cv::Mat table_of(const NpyArray& a, const std::string& entry, int depth) {
  if (a.shape.size() != 2) throw NpzError("entry '" + entry + "' is not a two-dimensional table");
  if (a.shape[0] > INT32_MAX || a.shape[1] > INT32_MAX)
    throw NpzError("entry '" + entry + "' is too large");
  const int rows = static_cast<int>(a.shape[0]), cols = static_cast<int>(a.shape[1]);
  cv::Mat m(rows, cols, depth);
  const std::size_t n = a.count();
  if (depth == CV_32F && a.kind == 'f' && a.itemsize == 4) {
    if (n) std::memcpy(m.data, a.data.data(), n * 4);
    return m;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (depth == CV_32F) {
      m.ptr<float>()[i] = static_cast<float>(a.at(i));
    } else {
      m.ptr<double>()[i] = a.at(i);
    }
  }
  return m;
}

// SIFT descriptors are whole numbers from 0 to 255; anything else (NaN,
// 1e30, random floats) is not a descriptor of ours and would fail every frame.
void check_descriptors(const cv::Mat& des) {
  for (int r = 0; r < des.rows; ++r) {
    const float* p = des.ptr<float>(r);
    for (int c = 0; c < des.cols; ++c) {
      const float v = p[c];
      if (!(v >= 0.0f && v <= 255.0f) || v != std::trunc(v))
        throw NpzError("descriptor " + std::to_string(r) + " holds " + std::to_string(v) +
                       ", not a whole number from 0 to 255");
    }
  }
}

// Anchors lie on the map, with finite sizes, angles, responses and octaves.
void check_keypoints(const cv::Mat& kp, int map_h, int map_w) {
  for (int r = 0; r < kp.rows; ++r) {
    const double* p = kp.ptr<double>(r);
    for (int c = 0; c < 7; ++c)
      if (!std::isfinite(p[c]) || std::fabs(p[c]) > 1e9)
        throw NpzError("keypoint " + std::to_string(r) + " holds a value that is not finite");
    if (p[0] < 0 || p[0] >= map_w || p[1] < 0 || p[1] >= map_h)
      throw NpzError("keypoint " + std::to_string(r) + " at (" + std::to_string(p[0]) + ", " +
                     std::to_string(p[1]) + ") lies off the " + std::to_string(map_w) + "x" +
                     std::to_string(map_h) + " map");
    if (!(p[2] > 0)) throw NpzError("keypoint " + std::to_string(r) + " has no size");
  }
}

// A cache taken at other levels of detail than the settings ask for (one
// from before levels existed holds the map as it is only) is extracted
// again, with a line saying why: the user changed nothing and waits.
bool same_detail_levels(const NpzReader& npz, const Settings& settings, std::ostream& out) {
  const std::int64_t cached = npz.has("detail_levels") ? whole_scalar_of(npz, "detail_levels") : 0;
  const double cached_step = npz.has("detail_step") ? scalar_of(npz, "detail_step") : 0.0;
  const std::int64_t wanted = setting_int(settings, "SIFT_MAP_DETAIL_LEVELS");
  const double step = setting_real(settings, "SIFT_MAP_DETAIL_STEP");
  if (cached == wanted && (wanted == 0 || std::fabs(cached_step - step) <= 1e-06)) return true;
  out << "锚点缓存的细节层与设置不同（缓存 " << cached << " 层，设置 " << wanted << " 层，每层 "
      << step << "），将重新提取锚点" << std::endl;
  return false;
}

// Steps 3 to 10 of loading; nullopt is a rejection (silent unless it says
// why on `out`), a throw a printed one.
std::optional<LoadedAnchors> validate_and_read(const NpzReader& npz, const Settings& settings,
                                               int map_h, int map_w, std::ostream& out) {
  if (whole_scalar_of(npz, "map_h") != map_h || whole_scalar_of(npz, "map_w") != map_w)
    return std::nullopt;
  const double logic_now =
      file_mtime_seconds(path_from_utf8(settings.required_text("LOGIC_MAP_PATH")));
  if (scalar_of(npz, "logic_mtime") != logic_now) return std::nullopt;
  if (npz.has("mask_mtime") &&
      std::fabs(scalar_of(npz, "mask_mtime") - _mask_extra_mtime(settings)) > 1e-06)
    return std::nullopt;
  if (npz.has("clahe_limit") &&
      std::fabs(scalar_of(npz, "clahe_limit") - setting_real(settings, "SIFT_CLAHE_LIMIT")) > 1e-06)
    return std::nullopt;
  if (npz.has("nfeatures") &&
      whole_scalar_of(npz, "nfeatures") != settings.int_or_zero("SIFT_MAP_NFEATURES"))
    return std::nullopt;
  if (npz.has("alpha_thr") &&
      whole_scalar_of(npz, "alpha_thr") != setting_int(settings, "SIFT_MASK_ALPHA_THRESHOLD"))
    return std::nullopt;
  if (npz.has("edge_shrink") &&
      whole_scalar_of(npz, "edge_shrink") != setting_int(settings, "SIFT_MASK_EDGE_SHRINK"))
    return std::nullopt;
  if (!same_detail_levels(npz, settings, out)) return std::nullopt;

  NpyArray des_arr = table_get(npz, "des");
  if (des_arr.kind != 'f' || des_arr.itemsize != 4 || des_arr.shape.size() != 2 ||
      des_arr.shape[1] != 128)
    throw NpzError("entry 'des' is not an N x 128 table of 32-bit floats");
  if (des_arr.shape[0] > kMaxAnchors) throw NpzError("entry 'des' holds too many anchors");
  cv::Mat des = table_of(des_arr, "des", CV_32F);
  des_arr = NpyArray{};  // free the raw copy before reading the keypoints
  check_descriptors(des);

  NpyArray kp_arr = table_get(npz, "kp");
  // Columns beyond the seven used are allowed, but not so many that the
  // widening to doubles costs more than the table itself.
  if (kp_arr.shape.size() != 2 || kp_arr.shape[1] < 7 || kp_arr.shape[1] > 64)
    throw NpzError("entry 'kp' is not a table of 7 columns");
  if (kp_arr.shape[0] != des.rows)
    throw NpzError("entries 'kp' and 'des' hold " + std::to_string(kp_arr.shape[0]) + " and " +
                   std::to_string(des.rows) + " rows");
  if (des.rows == 0) throw NpzError("the file holds no anchors");
  cv::Mat kp = table_of(kp_arr, "kp", CV_64F).colRange(0, 7);
  check_keypoints(kp, map_h, map_w);
  return LoadedAnchors{_array_to_kp(kp), des};
}

}  // namespace

std::optional<LoadedAnchors> try_load_sift_anchors(const Settings& settings, int map_h, int map_w,
                                                   std::ostream& out) {
  fs::path path;
  try {
    path = sift_anchors_cache_path(settings);
    if (!is_existing_file(path)) return std::nullopt;
    NpzReader npz = NpzReader::open(path);
    auto loaded = validate_and_read(npz, settings, map_h, map_w, out);
    if (!loaded) return std::nullopt;
    out << "已载入锚点缓存: " << path.string() << "（" << loaded->keypoints.size() << " 个）"
        << std::endl;
    return loaded;
  } catch (const std::exception& e) {
    out << "锚点缓存无效，将重新计算: " << e.what() << std::endl;
  } catch (...) {
    out << "锚点缓存无效，将重新计算: unknown error" << std::endl;
  }
  return std::nullopt;
}

std::optional<MapFileTimes> map_file_times(const Settings& settings) {
  try {
    return MapFileTimes{
        file_mtime_seconds(path_from_utf8(settings.required_text("LOGIC_MAP_PATH"))),
        _mask_extra_mtime(settings)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// Our own cache by its content: a ZIP archive whose first member is one of
// the cache's arrays. Checking the first local header, not the whole
// archive, also recognises a cache that was damaged (cut short), which is
// then replaced; a map, a text file or any other archive is left alone. An
// empty file counts as nothing to keep.
bool replaceable(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return true;
  if (!fs::is_regular_file(path, ec)) return false;
  if (fs::file_size(path, ec) == 0) return true;
  std::ifstream in(path, std::ios::binary);
  unsigned char head[30 + 32] = {0};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got < 30 || std::memcmp(head, "PK\x03\x04", 4) != 0) return false;
  const std::size_t name_len = head[26] | (head[27] << 8);
  if (name_len > 32 || got < 30 + name_len) return false;
  const std::string first(reinterpret_cast<const char*>(head + 30), name_len);
  for (const char* ours : {"kp.npy", "des.npy", "map_h.npy", "map_w.npy", "logic_mtime.npy",
                           "mask_mtime.npy", "clahe_limit.npy", "nfeatures.npy", "alpha_thr.npy",
                           "edge_shrink.npy", "detail_levels.npy", "detail_step.npy"})
    if (first == ours) return true;
  return false;
}

// The cache is written under a hidden name of its own beside the target and
// renamed into place when whole. The name carries a tag no user's file has,
// so clearing what interrupted writes left behind never touches anything
// else (libzip's own temporaries are named after the file being written,
// which is ours too).
constexpr std::string_view kPartialTag = ".mmt-partial-";

void write_npz_in_place(const fs::path& path,
                        const std::vector<std::pair<std::string, NpyArray>>& entries) {
  const fs::path temp = temporary_beside(path, kPartialTag);
  try {
    write_npz(temp, entries);
    fs::rename(temp, path);
  } catch (...) {
    std::error_code ec;
    fs::remove(temp, ec);
    throw;
  }
}

}  // namespace

void save_sift_anchors(const Settings& settings, const std::vector<cv::KeyPoint>& kps,
                       const cv::Mat& des, int map_h, int map_w, std::ostream& out,
                       std::optional<MapFileTimes> times) {
  try {
    const fs::path path = sift_anchors_cache_path(settings);
    if (!replaceable(path))
      throw std::runtime_error(path.string() +
                               " exists and is not an anchor cache; it is left as it is (choose "
                               "another SIFT_ANCHORS_PATH or remove the file)");
    // The folder may not exist yet (the user's cache folder on a first start).
    if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
    remove_stale_temporaries(path, kPartialTag);
    if (!times) times = map_file_times(settings);
    if (!times) throw std::runtime_error("the logic map's modification time cannot be read");
    const auto nfeatures = settings.int_or_zero("SIFT_MAP_NFEATURES");
    cv::Mat kp_table = _kp_to_array(kps);
    cv::Mat des32;
    des.convertTo(des32, CV_32F);
    if (!des32.isContinuous()) des32 = des32.clone();
    std::vector<std::pair<std::string, NpyArray>> entries;
    entries.emplace_back("kp", npy_f4_matrix(kp_table.ptr<float>(), kp_table.rows, 7));
    entries.emplace_back("des", npy_f4_matrix(des32.ptr<float>(), des32.rows, des32.cols));
    entries.emplace_back("map_h", npy_scalar_i4(map_h));
    entries.emplace_back("map_w", npy_scalar_i4(map_w));
    entries.emplace_back("logic_mtime", npy_scalar_f8(times->logic_mtime));
    entries.emplace_back("mask_mtime", npy_scalar_f8(times->mask_mtime));
    entries.emplace_back("clahe_limit", npy_scalar_f8(setting_real(settings, "SIFT_CLAHE_LIMIT")));
    entries.emplace_back("nfeatures", npy_scalar_i4(static_cast<std::int32_t>(nfeatures)));
    entries.emplace_back("alpha_thr", npy_scalar_i4(static_cast<std::int32_t>(
                                          setting_int(settings, "SIFT_MASK_ALPHA_THRESHOLD"))));
    entries.emplace_back(
        "edge_shrink",
        npy_scalar_i4(static_cast<std::int32_t>(setting_int(settings, "SIFT_MASK_EDGE_SHRINK"))));
    entries.emplace_back(
        "detail_levels",
        npy_scalar_i4(static_cast<std::int32_t>(setting_int(settings, "SIFT_MAP_DETAIL_LEVELS"))));
    entries.emplace_back("detail_step",
                         npy_scalar_f8(setting_real(settings, "SIFT_MAP_DETAIL_STEP")));
    write_npz_in_place(path, entries);
    out << "锚点已保存: " << path.string() << std::endl;
  } catch (const std::exception& e) {
    out << "锚点保存失败（不影响运行）: " << e.what() << std::endl;
  }
}

}  // namespace mmt
