#pragma once

// Several maps in one run (the overworld, its caves, a realm behind a loading
// screen): the map-set file that lists them, each map's data, and the one
// anchor table over all of them that a relocation searches at once.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/map/map_data.h"
#include "core/settings/config.h"

namespace mmt {

// One map of a map-set file, its paths made absolute.
struct MapSetEntry {
  std::string id;    // letters, digits, '-' and '_': it names the map's anchor cache
  std::string name;  // for people; the id when the file gives none
  std::filesystem::path logic, display;
  std::optional<std::filesystem::path> mask;
};

// The maps of a map-set file ({"maps": [{"id", "name", "logic", "display",
// "mask"}, ...]}, paths relative to its folder), first the map a run starts
// on. Throws StartupError naming the file and the map's id for an unreadable
// file, an empty set, a bad or duplicate id and a missing map file.
std::vector<MapSetEntry> read_map_set(const std::filesystem::path& file);

// The settings one map of a set is loaded with: its files, and an anchor
// cache in the output folder named by its id.
Settings map_settings(const Settings& settings, const MapSetEntry& entry);

// The anchor cache of the map with this id: for a map of SIFT_MAP_SET named
// by the id, in the folder the one map's cache would be in; else the one
// map's cache.
std::filesystem::path map_cache_path(const Settings& settings, const std::string& id);

// Every map's anchors in one table, the maps side by side along x with a
// gap wider than any pose can stray past a map's edge, so that one search
// and one vote cover every map and never mix two of them.
struct AnchorAtlas {
  AnchorSet anchors;  // positions in atlas pixels
  struct Span {
    int first_row = 0, rows = 0;  // the map's rows of `anchors`
    double x_offset = 0.0;        // atlas x of the map's x = 0
    int width = 0;                // the map's width
  };
  std::vector<Span> spans;  // one per map, in map order
  // Where the KD-forest over `anchors` is kept between runs; empty: nowhere.
  std::filesystem::path forest_cache;
  // The map an atlas x belongs to (the nearest span).
  int map_at(double atlas_x) const;
};

// The atlas of these anchor sets, maps `widths` and `heights` pixels.
// With one set the atlas shares its descriptors and positions.
AnchorAtlas anchor_atlas(const std::vector<const AnchorSet*>& sets, const std::vector<int>& widths,
                         const std::vector<int>& heights);

struct MapSet {
  std::vector<MapData> maps;  // the first is where a run starts
  AnchorAtlas atlas;
  // The index of the map with this id, or nullopt.
  std::optional<int> index_of(const std::string& id) const;
};

// The maps of SIFT_MAP_SET, each loaded as one map is (with its own anchor
// cache, and lines that name it); without SIFT_MAP_SET a set of the one map
// of LOGIC_MAP_PATH and DISPLAY_MAP_PATH with the id "main". Throws
// StartupError with the user-facing text.
MapSet load_map_set(const Settings& settings, std::ostream& out);

// Where the whole-map search index of the set SIFT_MAP_SET (or of the one
// map) is kept: the anchor cache's name with ".kdforest" after it, for a
// set "sift_anchors_ID1+ID2+….kdforest" beside the maps' caches; empty with
// SIFT_FOREST_CACHE false.
std::filesystem::path forest_cache_path(const Settings& settings,
                                        const std::vector<std::string>& ids);

// Where a picture of one map of the set goes: `path` itself for a set of
// one map, else `path` with "-ID" before its extension.
std::filesystem::path path_for_map(const std::filesystem::path& path, const MapSet& set,
                                   const std::string& id);

// A set of maps made in memory (tests, benchmarks), in this order; each
// keeps its MapPair::id.
MapSet map_set_of(std::vector<MapData> maps);
MapSet map_set_of(MapData data);

// The files a map set names: the set file and every map's files and caches,
// and the search index's cache (the one map's too).
std::vector<std::filesystem::path> map_set_files(const Settings& settings);

}  // namespace mmt
