#include "core/map/map_data.h"

#include <cmath>
#include <future>
#include <iomanip>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "core/errors.h"
#include "core/map/anchor_cache.h"
#include "core/map/map_mask.h"
#include "core/map/map_set.h"
#include "core/os/image_file.h"

namespace mmt {

namespace {

// A blank mask path means "no mask"; a named one that is not a file is
// ignored as before, but not without a word.
void report_ignored_mask(const Settings& settings, std::ostream& out) {
  const auto text = settings.text_or_none("LOGIC_MAP_MASK_PATH");
  if (!text || is_blank_text(*text) || external_mask_path(settings)) return;
  out << "外部掩膜不是可读的文件，已忽略: " << *text << std::endl;
}

}  // namespace

std::vector<std::filesystem::path> run_input_files(const Settings& settings) {
  std::vector<std::filesystem::path> files;
  if (settings.source_file()) files.push_back(*settings.source_file());
  for (const char* key : {"LOGIC_MAP_PATH", "DISPLAY_MAP_PATH"})
    if (const auto text = settings.text_or_none(key); text && !is_blank_text(*text))
      files.push_back(path_from_utf8(*text));
  if (const auto mask = external_mask_path(settings)) files.push_back(*mask);
  try {
    files.push_back(sift_anchors_cache_path(settings));
  } catch (const SettingsError&) {
    // a record without map settings has no cache either
  }
  for (auto& f : map_set_files(settings)) files.push_back(std::move(f));
  return files;
}

MapPair load_map_pair(const Settings& settings, std::ostream& out,
                      const std::function<void(int, int)>& on_logic_size) {
  MapPair m;
  m.file_times = map_file_times(settings);  // before the images are read
  const std::string logic_path = settings.required_text("LOGIC_MAP_PATH");
  const std::string display_path = settings.required_text("DISPLAY_MAP_PATH");
  // Decoding the display map takes as long as the logic map: do it meanwhile.
  ImageFileProblem display_problem = ImageFileProblem::None;
  const std::uint64_t max_pixels = map_pixel_limit(settings);
  auto display = std::async(std::launch::async, [display_path, max_pixels, &display_problem] {
    return read_image_file(path_from_utf8(display_path), cv::IMREAD_COLOR, &display_problem,
                           max_pixels);
  });
  out << "正在加载逻辑大地图 (" << logic_path << ")…" << std::endl;
  report_ignored_mask(settings, out);
  std::tie(m.logic_map_bgr, m._region_mask) = load_logic_bgr_and_region_mask(settings);
  m.map_height = m.logic_map_bgr.rows;
  m.map_width = m.logic_map_bgr.cols;
  if (on_logic_size) on_logic_size(m.map_height, m.map_width);
  const long long total = static_cast<long long>(m.map_width) * m.map_height;
  out << "有效地图区域像素: " << cv::countNonZero(m._region_mask) << " / " << total
      << " （仅在有效区内提 SIFT）" << std::endl;

  cv::Mat gray;
  cv::cvtColor(m.logic_map_bgr, gray, cv::COLOR_BGR2GRAY);

  out << "正在加载显示大地图 (" << display_path << ")…" << std::endl;
  m.display_map_bgr = display.get();
  if (m.display_map_bgr.empty())
    throw StartupError(
        with_reason("找不到显示地图文件: " + display_path + "，请检查路径！", display_problem));
  if (m.display_map_bgr.rows != m.map_height || m.display_map_bgr.cols != m.map_width) {
    throw StartupError("严重错误：逻辑地图(" + std::to_string(m.map_width) + "x" +
                       std::to_string(m.map_height) + ") 与 显示地图(" +
                       std::to_string(m.display_map_bgr.cols) + "x" +
                       std::to_string(m.display_map_bgr.rows) + ") 尺寸不一致！");
  }

  out << "正在对逻辑地图进行 CLAHE…" << std::endl;
  derive_logic_images(settings, m, gray);
  return m;
}

void derive_logic_images(const Settings& settings, MapPair& m, const cv::Mat& gray) {
  m.clahe = cv::createCLAHE(settings.required_real("SIFT_CLAHE_LIMIT"), cv::Size(8, 8));
  m.clahe->apply(gray, m.logic_map_gray);
  m.logic_map_tpl = _build_template_feature_image(m.logic_map_gray);
  // Reduced as the probe reduces the minimap's, area by area.
  cv::resize(m.logic_map_tpl, m.logic_map_tpl_half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
  m.logic_map_soft_half = soft_image_at_half(m.logic_map_gray);
}

MapPair map_pair_from_images(const Settings& settings, const cv::Mat& logic_bgr,
                             const cv::Mat& region_mask, const cv::Mat& display_bgr) {
  MapPair m;
  m.logic_map_bgr = logic_bgr;
  m._region_mask = region_mask;
  m.map_height = logic_bgr.rows;
  m.map_width = logic_bgr.cols;
  m.display_map_bgr = display_bgr;
  cv::Mat gray;
  cv::cvtColor(logic_bgr, gray, cv::COLOR_BGR2GRAY);
  derive_logic_images(settings, m, gray);
  return m;
}

cv::Mat anchor_positions(const std::vector<cv::KeyPoint>& kps) {
  cv::Mat xy(static_cast<int>(kps.size()), 2, CV_32F);
  for (int i = 0; i < xy.rows; ++i) {
    xy.at<float>(i, 0) = kps[i].pt.x;
    xy.at<float>(i, 1) = kps[i].pt.y;
  }
  return xy;
}

cv::Mat rows_at(const cv::Mat& m, const std::vector<int>& indices) {
  cv::Mat out(static_cast<int>(indices.size()), m.cols, m.type());
  for (int i = 0; i < out.rows; ++i) m.row(indices[i]).copyTo(out.row(i));
  return out;
}

AnchorSet anchor_set(std::vector<cv::KeyPoint> kps, const cv::Mat& des) {
  AnchorSet a;
  a.kp_big = std::move(kps);
  a.des_big = des;
  a._kp_xy = anchor_positions(a.kp_big);
  return a;
}

namespace {

// SIFT of one grey image inside its mask, in tiles when its pyramids would
// exceed SIFT_MAP_TILE_BUDGET_MB.
void extract_sift(const Settings& settings, const cv::Mat& gray, const cv::Mat& mask, int nfeatures,
                  std::vector<cv::KeyPoint>& kps, cv::Mat& des,
                  const ExtractionCallback& progress) {
  const TilePlan plan = plan_tiles(
      gray.size(), static_cast<double>(settings.int_or_zero("SIFT_MAP_TILE_BUDGET_MB")) * (1 << 20),
      static_cast<int>(setting_int(settings, "SIFT_MAP_TILE_OVERLAP")),
      std::min(8, std::max(1, cv::getNumberOfCPUs())));
  if (plan.core > 0) {
    extract_in_tiles(gray, mask, nfeatures, plan, kps, des, progress);
  } else {
    cv::Ptr<cv::SIFT> sift = nfeatures > 0 ? cv::SIFT::create(nfeatures) : cv::SIFT::create();
    sift->detectAndCompute(gray, mask.empty() ? cv::noArray() : cv::InputArray(mask), kps, des);
    if (progress) progress({1, 1, kps.size()});
  }
}

// The anchors of the map seen at `level` of its detail: SIFT of the map
// reduced area by area to that share of its size, placed back on the map.
// A minimap drawn from a coarser rendering of the world than the map image
// (a map from a wiki, a game's map screen) shows what these see; the full
// map's own keypoints at the same scale differ in the fine detail around them.
// Each keeps the level's number (1 for the first coarser one) as its class.
void extract_level(const Settings& settings, const MapPair& maps, int number, double level,
                   int nfeatures, std::vector<cv::KeyPoint>& kps, cv::Mat& des,
                   const ExtractionCallback& progress) {
  cv::Mat gray, mask;
  cv::resize(maps.logic_map_gray, gray, cv::Size(), level, level, cv::INTER_AREA);
  if (!maps._region_mask.empty()) {
    // Only pixels whose whole footprint is valid map: none reaches past its edge.
    cv::resize(maps._region_mask, mask, gray.size(), 0, 0, cv::INTER_AREA);
    cv::threshold(mask, mask, 254, 255, cv::THRESH_BINARY);
  }
  std::vector<cv::KeyPoint> found;
  cv::Mat found_des;
  extract_sift(settings, gray, mask, nfeatures, found, found_des,
               [&progress, level](ExtractionProgress p) {
                 p.level = level;
                 if (progress) progress(p);
               });
  const float w = static_cast<float>(maps.map_width), h = static_cast<float>(maps.map_height);
  std::vector<int> rows;
  for (int i = 0; i < static_cast<int>(found.size()); ++i) {
    cv::KeyPoint k = found[i];
    // Pixel centres scale about the image's corner, not about (0, 0).
    k.pt = (k.pt + cv::Point2f(0.5f, 0.5f)) * static_cast<float>(1.0 / level) -
           cv::Point2f(0.5f, 0.5f);
    k.pt.x = std::clamp(k.pt.x, 0.0f, w - 1.0f);
    k.pt.y = std::clamp(k.pt.y, 0.0f, h - 1.0f);
    k.size = static_cast<float>(k.size / level);
    k.class_id = number;
    if (!maps._region_mask.empty() &&
        maps._region_mask.at<uchar>(cvRound(k.pt.y), cvRound(k.pt.x)) == 0)
      continue;
    kps.push_back(k);
    rows.push_back(i);
  }
  const cv::Mat kept = rows_at(found_des, rows);
  if (des.empty()) {
    des = kept;
  } else if (!kept.empty()) {
    cv::vconcat(des, kept, des);
  }
}

}  // namespace

AnchorSet extract_anchors(const Settings& settings, const MapPair& maps,
                          const ExtractionCallback& progress, std::vector<std::size_t>* per_level) {
  const int nfeatures = static_cast<int>(
      std::min<std::int64_t>(settings.int_or_zero("SIFT_MAP_NFEATURES"), INT32_MAX));
  std::vector<cv::KeyPoint> kps;
  cv::Mat des;
  extract_sift(settings, maps.logic_map_gray, maps._region_mask, nfeatures, kps, des, progress);
  if (des.empty() || kps.empty())
    throw StartupError("有效区域内未得到 SIFT 描述子：请检查掩膜/alpha 是否过严，或略放宽区域。");
  // Each level keeps as many anchors per map pixel as the full map may.
  const std::vector<double> levels = anchor_detail_levels(settings);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const double level = levels[i];
    const int cap = nfeatures > 0 ? std::max(1, static_cast<int>(nfeatures * level * level)) : 0;
    const std::size_t before = kps.size();
    extract_level(settings, maps, static_cast<int>(i) + 1, level, cap, kps, des, progress);
    if (per_level) per_level->push_back(kps.size() - before);
  }
  return anchor_set(std::move(kps), des);
}

namespace {

// The anchor lines after the cache has been tried.
AnchorSet anchors_from(const Settings& settings, const MapPair& maps,
                       std::optional<LoadedAnchors> loaded, std::ostream& out) {
  if (loaded) {
    out << "✅ 使用缓存锚点: " << loaded->keypoints.size() << " 个" << std::endl;
    return anchor_set(std::move(loaded->keypoints), loaded->descriptors);
  }
  out << "正在提取逻辑地图 SIFT（仅有效区域，首次较慢）…" << std::endl;
  std::vector<std::size_t> per_level;
  AnchorSet a = extract_anchors(
      settings, maps,
      [&](const ExtractionProgress& p) {
        if (p.tiles_total <= 1) return;
        out << "提取锚点";
        if (p.level < 1.0) out << "（细节 " << std::round(p.level * 100) / 100 << "）";
        out << "：" << p.tiles_done << "/" << p.tiles_total << " 块，已得 " << p.anchors << " 个"
            << std::endl;
      },
      &per_level);
  out << "✅ 锚点数量: " << a.kp_big.size() << "（已按有效区域；大地图未做数量截断）" << std::endl;
  if (!per_level.empty()) {
    const std::vector<double> levels = anchor_detail_levels(settings);
    std::ostringstream line;
    line << std::setprecision(2) << "其中较粗细节层:";
    for (std::size_t i = 0; i < per_level.size(); ++i)
      line << " " << levels[i] << " → " << per_level[i] << " 个";
    out << line.str() << std::endl;
  }
  save_sift_anchors(settings, a.kp_big, a.des_big, maps.map_height, maps.map_width, out,
                    maps.file_times);
  return a;
}

}  // namespace

AnchorSet obtain_anchors(const Settings& settings, const MapPair& maps, std::ostream& out) {
  return anchors_from(settings, maps,
                      try_load_sift_anchors(settings, maps.map_height, maps.map_width, out), out);
}

MapData load_map_data(const Settings& settings, std::ostream& out) {
  struct CacheRead {
    std::optional<LoadedAnchors> anchors;
    std::string lines;  // what the loader printed, shown at its turn
  };
  std::future<CacheRead> cache;
  MapData d;
  d.maps = load_map_pair(settings, out, [&](int h, int w) {
    cache = std::async(std::launch::async, [&settings, h, w] {
      CacheRead r;
      std::ostringstream lines;
      r.anchors = try_load_sift_anchors(settings, h, w, lines);
      r.lines = lines.str();
      return r;
    });
  });
  CacheRead r = cache.get();
  out << r.lines << std::flush;
  d.anchors = anchors_from(settings, d.maps, std::move(r.anchors), out);
  return d;
}

}  // namespace mmt
