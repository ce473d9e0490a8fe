/*
 * Carries what a tracker learnt about each map's look from one run to the next, as one JSON file
 * per map. Saving writes the look's state together with a key describing the map image. Restoring
 * hands the state to the tracker only if that key still matches, and otherwise logs the reason and
 * goes on to the next map. Both directions do nothing unless SIFT_LOOK_LEARN is set.
 */
#include "core/tracking/look_store.h"

#include <fstream>
#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/os/output_file.h"
#include "core/tracking/tracker.h"

namespace mmt {

namespace {

// What the look was learnt against: a look of another map image (the file
// replaced, another size) does not apply.
nlohmann::json map_key(const MapPair& map) {
  // Without file times the key holds 0.0, so such maps are told apart by width and height alone.
  return {{"width", map.map_width},
          {"height", map.map_height},
          {"logic_mtime", map.file_times ? map.file_times->logic_mtime : 0.0}};
}

}  // namespace

std::filesystem::path look_file_path(const Settings& settings, const std::string& map_id) {
  std::filesystem::path p = map_cache_path(settings, map_id);
  return p.replace_extension(".look.json");
}

void restore_looks(Tracker& tracker, const Settings& settings, const MapSet& maps,
                   std::ostream& log) {
  if (!setting_flag(settings, "SIFT_LOOK_LEARN")) return;
  for (std::size_t i = 0; i < maps.maps.size(); ++i) {
    const std::string& id = maps.maps[i].maps.id;
    const std::filesystem::path file = look_file_path(settings, id);
    std::error_code ec;
    // A map with no file yet is passed over without a log line; the error code keeps a failed
    // lookup from throwing.
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto saved = nlohmann::json::parse(text.str(), nullptr, false);
    // The key checks must come before saved["look"], since indexing a const object by an absent
    // key is undefined. Malformed text parses to a discarded value, which is not an object.
    const bool readable =
        in && saved.is_object() && saved.contains("look") && saved.contains("map");
    const auto state = readable ? look_state_from_json(saved["look"].dump()) : std::nullopt;
    if (!state) {
      log << "[" << id << "] 小地图外观文件无法读取，已忽略: " << file.string() << std::endl;
      continue;
    }
    if (saved["map"] != map_key(maps.maps[i].maps)) {
      log << "[" << id << "] 地图图片已更换，上次学到的小地图外观不再使用: " << file.string()
          << std::endl;
      continue;
    }
    // The tracker is addressed by position, so `maps` must list its maps in the tracker's order.
    tracker.restore_look(static_cast<int>(i), *state);
    log << "[" << id << "] 已读取上次学到的小地图外观"
        << (tracker.look(static_cast<int>(i)).in_use() ? "（使用中）" : "") << ": " << file.string()
        << std::endl;
  }
}

void save_looks(const Tracker& tracker, const Settings& settings, const MapSet& maps,
                std::ostream& log) {
  if (!setting_flag(settings, "SIFT_LOOK_LEARN")) return;
  for (std::size_t i = 0; i < maps.maps.size(); ++i) {
    const LearnedLook& look = tracker.look(static_cast<int>(i));
    // Skipping here also leaves an earlier run's file untouched.
    if (look.state().taken == 0) continue;
    const std::filesystem::path file = look_file_path(settings, maps.maps[i].maps.id);
    // Caught per map, so one failure does not keep the remaining looks from being saved.
    try {
      OutputFile out(file);
      const nlohmann::json saved = {{"map", map_key(maps.maps[i].maps)},
                                    {"look", nlohmann::json::parse(look_state_json(look.state()))}};
      out.stream() << saved.dump() << "\n";
      out.commit();
    } catch (const std::exception& e) {
      log << "小地图外观无法保存: " << file.string() << ": " << e.what() << std::endl;
    }
  }
}

}  // namespace mmt
