/*
 * Writes one tracking result as a single JSON text, with null for a position or heading it lacks.
 */
#include "feed/feed_message.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace mmt {

std::string feed_message(const TrackResult& r, std::int64_t unix_ms, int map_width,
                         int map_height) {
  // Ordered: the keys go out in the documented order.
  nlohmann::ordered_json j;
  j["t"] = unix_ms;
  // One coordinate alone is no position, so x and y are both null unless both are set.
  const bool placed = r.x && r.y;
  j["x"] = placed ? nlohmann::ordered_json(*r.x) : nullptr;
  j["y"] = placed ? nlohmann::ordered_json(*r.y) : nullptr;
  j["lost_frames"] = r.lost_frames;
  j["inertial"] = r.inertial;
  // JSON has no NaN or infinity. Rounding to tenths can give 360: 359.96 becomes 360.0.
  if (r.heading && std::isfinite(*r.heading)) {
    j["heading"] = std::round(*r.heading * 10.0) / 10.0;
  } else {
    j["heading"] = nullptr;
  }
  j["map"] = {{"w", map_width}, {"h", map_height}, {"id", r.map}};
  j["state"] = track_state_name(r.state);
  j["confidence"] = std::round(r.confidence * 1000.0) / 1000.0;
  j["seq"] = r.seq;
  return j.dump();
}

}  // namespace mmt
