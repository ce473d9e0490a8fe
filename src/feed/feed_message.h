#pragma once

// The live feed's message: one JSON text per result hand-off.
//   {"t": unix_ms, "x": int|null, "y": int|null, "lost_frames": int,
//    "inertial": bool, "heading": degrees|null,
//    "map": {"w": int, "h": int, "id": text},
//    "state": "tracking"|"held"|"relocating"|"lost"|"ambiguous"|"waiting",
//    "confidence": 0-1, "seq": int}

#include <cstdint>
#include <string>

#include "core/types.h"

namespace mmt {

std::string feed_message(const TrackResult& r, std::int64_t unix_ms, int map_width, int map_height);

}  // namespace mmt
