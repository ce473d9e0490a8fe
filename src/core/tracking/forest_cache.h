#pragma once

// The full-map KD-forest kept in a file beside the anchor cache: building it
// costs 1-2 s of CPU on a map of 120,000 anchors at every start, reading it
// back a fifteenth to a twentieth of that. The forest's trees are random, but a build on a
// fresh thread always draws the same numbers, so a forest read back is the
// one a build would make and the tracks do not change.
//
// The file is FLANN's own index file with a trailer of ours: which
// descriptors it was built on (their count and CRC-32) and a CRC-32 of the
// index itself, since FLANN trusts its file and a damaged one would send
// its searches outside the anchors. Like the anchor cache it is advisory:
// any doubt means a build, and the file is written anew.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "core/map/map_set.h"
#include "core/settings/config.h"
#include "core/tracking/descriptor_search.h"

namespace mmt {

struct CachedForest {
  std::unique_ptr<AnchorKdForest> forest;
  std::string note;  // a line for the log: what was read or written, or why not; may be empty
};

// Trees of the full-map forest.
constexpr int kFullMapForestTrees = 5;

// The forest of `trees` trees over `des` read from `file` when it holds one
// built on exactly these descriptors, else built (on a thread of its own:
// FLANN draws from the thread's random generator) and written to `file`
// (through a temporary file renamed into place; never over a file that is
// not a forest file). An empty `file` only builds. Throws only what a build
// throws: a bad file or a failed write is told in the note.
CachedForest cached_kd_forest(const cv::Mat& des, int trees, const std::filesystem::path& file);

// The full-map forest a tracker with these settings searches on this atlas,
// through its cache file; nullopt when it has too few anchors for one
// (SIFT_USE_BF_BELOW: it searches them all exactly). For a tool that makes
// the caches before the first start.
std::optional<CachedForest> full_map_forest(const AnchorAtlas& atlas, const Settings& settings);

}  // namespace mmt
