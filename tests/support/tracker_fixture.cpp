/*
 * Builds trackers over maps held in memory and keeps the costly parts, anchors and sample maps, in
 * a folder that test processes share. A MapFixture first derives its map pair, then hashes images
 * and extraction settings into a file name, and either loads the anchors from that file or
 * extracts and stores them. make_tracker joins such a fixture to a queue of frames that the test
 * fills.
 */
#include "tracker_fixture.h"

#include <functional>
#include <ostream>
#include <string>

#include "core/map/anchor_cache.h"
#include "core/map/npz.h"
#include "core/tracking/anchor_matching.h"
#include "sample/sample_maps.h"
#include "test_support.h"

namespace mmt {

std::ostream& operator<<(std::ostream& os, const TrackResult& r) {
  os << "(";
  if (r.x) {
    // y is read on the strength of x alone, so the two must be set together.
    os << *r.x << ", " << *r.y;
  } else {
    os << "none";
  }
  os << ", lf " << r.lost_frames << (r.inertial ? ", inertial" : "");
  if (r.heading) os << ", heading " << *r.heading;
  return os << ")";
}
void PrintTo(const TrackResult& r, std::ostream* os) { *os << r; }

TrainSet TrackerTestAccess::select_train(Tracker& t, const Lock& lock) {
  return core(t)._select_train_kp_des_state(lock);
}

namespace test {
namespace fs = std::filesystem;

namespace {

cv::Mat full_mask(cv::Size size) { return cv::Mat(size, CV_8U, cv::Scalar(255)); }

// FNV-1a over the bytes of the images and the settings that shape extraction.
std::string anchor_key(const Settings& s, const cv::Mat& bgr, const cv::Mat& mask) {
  std::uint64_t h = 1469598103934665603ull;
  const auto feed = [&h](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  for (const cv::Mat* m : {&bgr, &mask}) {
    // A view into a larger image has gaps between its rows; the clone packs them so the pixels can
    // be hashed as one block.
    const cv::Mat c = m->isContinuous() ? *m : m->clone();
    // The size goes in before the pixels, so equal bytes in another shape, say 2 x 8 and 4 x 4,
    // give different keys.
    feed(&c.rows, sizeof c.rows);
    feed(&c.cols, sizeof c.cols);
    feed(c.data, c.total() * c.elemSize());
  }
  // A further setting that changes extraction must be fed here too, or anchors made under its old
  // value would be loaded.
  const auto nfeatures = s.int_or_zero("SIFT_MAP_NFEATURES");
  const double clahe = s.required_real("SIFT_CLAHE_LIMIT");
  const auto levels = s.required_int("SIFT_MAP_DETAIL_LEVELS");
  const double step = s.required_real("SIFT_MAP_DETAIL_STEP");
  feed(&nfeatures, sizeof nfeatures);
  feed(&clahe, sizeof clahe);
  feed(&levels, sizeof levels);
  feed(&step, sizeof step);
  return "anchors-" + std::to_string(h) + ".npz";
}

std::optional<AnchorSet> read_cached(const fs::path& file) {
  try {
    const NpzEntries e = read_npz(file);
    const NpyArray& kp = e.at("kp");
    const NpyArray& des = e.at("des");
    const int n = static_cast<int>(kp.shape.at(0));
    const cv::Mat kp_table(n, 7, CV_32F, const_cast<std::uint8_t*>(kp.data.data()));
    const cv::Mat des_table(n, 128, CV_32F, const_cast<std::uint8_t*>(des.data.data()));
    // Both tables above only borrow the bytes held by `e`, so the descriptors are cloned before
    // `e` is destroyed.
    return anchor_set(_array_to_kp(kp_table), des_table.clone());
  } catch (const std::exception&) {
    return std::nullopt;  // absent or half written by another process: extract
  }
}

void write_cached(const fs::path& file, const AnchorSet& a) {
  const cv::Mat kp = _kp_to_array(a.kp_big);
  write_npz(file, {{"kp", npy_f4_matrix(kp.ptr<float>(), kp.rows, kp.cols)},
                   {"des", npy_f4_matrix(a.des_big.ptr<float>(), a.des_big.rows, 128)}});
}

}  // namespace

fs::path shared_cache_dir() {
  const fs::path dir = fs::path(MMT_TEST_CACHE_DIR);
  fs::create_directories(dir);
  return dir;
}

fs::path shared_sample_maps(cv::Size size) {
  const fs::path dir = shared_cache_dir() /
                       ("sample-" + std::to_string(size.width) + "x" + std::to_string(size.height));
  if (!fs::exists(dir / "display.png")) {
    // The process id keeps two processes out of each other's staging folder. The final name
    // appears only through the rename, which is why finding display.png there is enough to skip
    // the work.
    const fs::path staging = dir.string() + ".part-" + std::to_string(process_id());
    sample::write_sample_maps(staging, size);
    std::error_code ec;
    fs::rename(staging, dir, ec);
    if (ec) fs::remove_all(staging, ec);  // another process was first: use its maps
  }
  return dir;
}

MapFixture::MapFixture(const cv::Mat& logic_bgr, const cv::Mat& region_mask)
    : settings(shipped_settings("/nonexistent/out")),
      maps(map_pair_from_images(settings, logic_bgr,
                                region_mask.empty() ? full_mask(logic_bgr.size()) : region_mask,
                                logic_bgr)) {
  // The mask is taken from `maps`, where an omitted one has already become all 255, so leaving it
  // out and passing a full mask lead to the same file.
  const fs::path file = shared_cache_dir() / anchor_key(settings, logic_bgr, maps._region_mask);
  if (auto cached = read_cached(file)) {
    anchors = std::move(*cached);
    return;
  }
  anchors = extract_anchors(settings, maps);
  write_cached(file, anchors);  // written whole or not at all
}

MapFixture::MapFixture(const cv::Mat& logic_bgr, AnchorSet given)
    : settings(shipped_settings("/nonexistent/out")),
      maps(map_pair_from_images(settings, logic_bgr, full_mask(logic_bgr.size()), logic_bgr)),
      anchors(std::move(given)) {}

std::unique_ptr<Tracker> make_tracker(const MapFixture& fx,
                                      std::shared_ptr<std::deque<cv::Mat>> frames,
                                      std::ostream& log) {
  const MinimapRegion region{0, 0, 150, 150};
  // The lambda holds its own share of the queue, so the frames outlive the caller's pointer, and
  // each capture it makes continues from the same queue.
  return std::make_unique<Tracker>(
      fx.settings, fx.maps, fx.anchors, region,
      [frames] { return std::make_unique<ScriptedCapture>(frames); }, log);
}

}  // namespace test
}  // namespace mmt
