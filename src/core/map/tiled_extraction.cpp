#include "core/map/tiled_extraction.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>

#include <opencv2/features2d.hpp>

namespace mmt {
namespace {

// Per pixel of the doubled base image: six Gaussian and five DoG layers of
// floats, and a third more for the smaller octaves.
constexpr double kBytesPerDoubledPixel = 4.0 * 11.0 * 4.0 / 3.0;

struct TileResult {
  std::vector<cv::KeyPoint> keypoints;  // map coordinates, inside the core
  cv::Mat descriptors;
};

// One tile: SIFT without a mask and without a count limit (both are applied
// over the whole map afterwards, as whole-image extraction applies them),
// keeping the keypoints that fall inside the tile's core.
TileResult extract_tile(const cv::Mat& gray, const cv::Rect& core, int overlap) {
  const cv::Rect image(0, 0, gray.cols, gray.rows);
  const cv::Rect tile = cv::Rect(core.x - overlap, core.y - overlap, core.width + 2 * overlap,
                                 core.height + 2 * overlap) &
                        image;
  std::vector<cv::KeyPoint> kps;
  cv::Mat des;
  cv::SIFT::create()->detectAndCompute(gray(tile), cv::noArray(), kps, des);
  TileResult out;
  std::vector<int> rows;
  for (int i = 0; i < static_cast<int>(kps.size()); ++i) {
    cv::KeyPoint k = kps[i];
    k.pt += cv::Point2f(static_cast<float>(tile.x), static_cast<float>(tile.y));
    // Half-open cores partition the map: every point belongs to one tile.
    if (k.pt.x < core.x || k.pt.y < core.y || k.pt.x >= core.x + core.width ||
        k.pt.y >= core.y + core.height)
      continue;
    out.keypoints.push_back(k);
    rows.push_back(i);
  }
  out.descriptors.create(static_cast<int>(rows.size()), des.cols > 0 ? des.cols : 128, CV_32F);
  for (int r = 0; r < static_cast<int>(rows.size()); ++r)
    des.row(rows[r]).copyTo(out.descriptors.row(r));
  return out;
}

std::vector<cv::Rect> tile_cores(cv::Size size, int core) {
  std::vector<cv::Rect> cores;
  for (int y = 0; y < size.height; y += core)
    for (int x = 0; x < size.width; x += core)
      cores.emplace_back(x, y, std::min(core, size.width - x), std::min(core, size.height - y));
  return cores;
}

}  // namespace

double sift_pyramid_bytes(cv::Size image) {
  return kBytesPerDoubledPixel * 4.0 * static_cast<double>(image.area());
}

TilePlan plan_tiles(cv::Size size, double budget_bytes, int overlap, int max_workers) {
  TilePlan plan;
  plan.overlap = std::max(0, overlap);
  if (!(budget_bytes > 0) || sift_pyramid_bytes(size) <= budget_bytes) return plan;
  // The widest square tile (core plus overlap) whose pyramids fit the budget
  // with `workers` at once; fewer workers when that leaves tiles too small
  // for their overlap to be a modest share.
  for (int workers = std::max(1, max_workers); workers >= 1; --workers) {
    const double side = std::sqrt(budget_bytes / workers / (kBytesPerDoubledPixel * 4.0));
    const int core = static_cast<int>(side) - 2 * plan.overlap;
    if (core >= 4 * plan.overlap || workers == 1) {
      plan.core = std::max(256, core);
      plan.workers = workers;
      return plan;
    }
  }
  return plan;
}

void extract_in_tiles(const cv::Mat& gray, const cv::Mat& mask, int nfeatures, const TilePlan& plan,
                      std::vector<cv::KeyPoint>& keypoints, cv::Mat& descriptors,
                      const ExtractionCallback& progress) {
  const std::vector<cv::Rect> cores = tile_cores(gray.size(), plan.core);
  std::vector<TileResult> results(cores.size());
  std::atomic<int> next{0};
  std::mutex report;
  int done = 0;
  std::size_t found = 0;
  std::exception_ptr failure;
  auto work = [&] {
    for (int i = next++; i < static_cast<int>(cores.size()); i = next++) {
      try {
        results[i] = extract_tile(gray, cores[i], plan.overlap);
      } catch (...) {
        std::lock_guard<std::mutex> lock(report);
        if (!failure) failure = std::current_exception();
        next = static_cast<int>(cores.size());  // stop the others early
        return;
      }
      std::lock_guard<std::mutex> lock(report);
      ++done;
      found += results[i].keypoints.size();
      if (progress) progress({done, static_cast<int>(cores.size()), found});
    }
  };
  std::vector<std::thread> threads;
  const int workers = std::clamp(plan.workers, 1, static_cast<int>(cores.size()));
  for (int t = 1; t < workers; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);

  // Whole-image extraction keeps the strongest nfeatures over the whole
  // image first and applies the mask afterwards; so does this.
  std::vector<cv::KeyPoint> all;
  std::vector<const cv::Mat*> source;
  std::vector<int> source_row;
  for (const auto& r : results)
    for (int i = 0; i < static_cast<int>(r.keypoints.size()); ++i) {
      all.push_back(r.keypoints[i]);
      all.back().class_id = static_cast<int>(source.size());
      source.push_back(&r.descriptors);
      source_row.push_back(i);
    }
  if (nfeatures > 0) cv::KeyPointsFilter::retainBest(all, nfeatures);
  if (!mask.empty()) cv::KeyPointsFilter::runByPixelsMask(all, mask);
  keypoints.clear();
  descriptors.create(static_cast<int>(all.size()), 128, CV_32F);
  for (int i = 0; i < static_cast<int>(all.size()); ++i) {
    const int at = all[i].class_id;
    source[at]->row(source_row[at]).copyTo(descriptors.row(i));
    all[i].class_id = -1;  // as SIFT leaves it
    keypoints.push_back(all[i]);
  }
}

}  // namespace mmt
