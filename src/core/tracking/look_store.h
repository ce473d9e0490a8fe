#pragma once

// The looks a tracker learnt, kept between runs in a small file beside each
// map's anchor cache, so that the next start matches in the learnt look
// from its first frame.

#include <filesystem>
#include <iosfwd>
#include <string>

#include "core/map/map_set.h"
#include "core/settings/config.h"

namespace mmt {

class Tracker;

// The look file of the map with this id: its anchor cache's name ending in
// .look.json instead of .npz.
std::filesystem::path look_file_path(const Settings& settings, const std::string& map_id);

// Gives `tracker` the looks an earlier run saved (nothing when
// SIFT_LOOK_LEARN is off). A file that cannot be read, or was learnt on
// another map image (size or file time), is named and left as it is; the
// map then starts unlearnt.
void restore_looks(Tracker& tracker, const Settings& settings, const MapSet& maps,
                   std::ostream& log);

// Saves the look of every map that learnt something, each file replaced
// only once written whole; a failure is named, never fatal.
void save_looks(const Tracker& tracker, const Settings& settings, const MapSet& maps,
                std::ostream& log);

}  // namespace mmt
