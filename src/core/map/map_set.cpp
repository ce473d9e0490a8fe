/*
 * Reads a JSON list of maps, loads each map under its own settings, and joins their anchors so
 * they can be searched as one set. load_map_set takes the checked entries of read_map_set in turn,
 * passes each through map_settings to the map loader, then has build_atlas lay the maps side by
 * side along x. Afterwards the maps' descriptors are views of the atlas's rows. Without a set, the
 * same path yields a single map with its ordinary cache.
 */
#include "core/map/map_set.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <streambuf>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/map/anchor_cache.h"
#include "core/map/map_mask.h"
#include "core/os/file_time.h"
#include "core/os/image_file.h"

namespace mmt {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxIdLength = 64;

// The id goes into file names as it stands, so separators, dots and non-ASCII bytes are refused.
// So is '+', which lets forest_cache_path join ids with it.
bool valid_id(const std::string& id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

[[noreturn]] void bad_set(const fs::path& file, const std::string& what) {
  throw StartupError("地图集 " + utf8_text(file) + ": " + what);
}

// A text field of one map, or nullopt when absent; anything else is an error.
std::optional<std::string> text_field(const fs::path& file, const nlohmann::json& m,
                                      const std::string& who, const char* field) {
  const auto it = m.find(field);
  if (it == m.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) bad_set(file, who + ": \"" + field + "\" must be a string");
  return it->get<std::string>();
}

// A relative name counts from the set file's folder, not the working directory: a/x.png in
// /data/set.json becomes /data/a/x.png. An embedded NUL is refused because system calls would end
// the name there.
fs::path map_file(const fs::path& file, const std::string& who, const char* field,
                  const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos)
    bad_set(file, who + ": \"" + field + "\" names no file");
  fs::path p = path_from_utf8(text);
  if (p.is_relative()) p = (fs::absolute(file).parent_path() / p).lexically_normal();
  if (!is_existing_file(p)) bad_set(file, who + ": " + field + " file not found: " + utf8_text(p));
  return p;
}

// Errors name the entry by its place, counted from 1, until its id has passed the check, and by
// the id from then on.
MapSetEntry entry_from(const fs::path& file, const nlohmann::json& m, std::size_t i) {
  const std::string where = "map " + std::to_string(i + 1);
  if (!m.is_object()) bad_set(file, where + " is not an object");
  MapSetEntry e;
  const auto id = text_field(file, m, where, "id");
  if (!id) bad_set(file, where + " has no \"id\"");
  if (!valid_id(*id))
    bad_set(file, where + ": id \"" + *id +
                      "\" must be 1 to 64 letters, digits, '-' or '_' (it names the map's cache)");
  e.id = *id;
  const std::string who = "map \"" + e.id + "\"";
  e.name = text_field(file, m, who, "name").value_or(e.id);
  for (const char* field : {"logic", "display"}) {
    const auto text = text_field(file, m, who, field);
    if (!text) bad_set(file, who + " has no \"" + field + "\"");
    (field[0] == 'l' ? e.logic : e.display) = map_file(file, who, field, *text);
  }
  if (const auto mask = text_field(file, m, who, "mask"); mask && !is_blank_text(*mask))
    e.mask = map_file(file, who, "mask", *mask);
  return e;
}

}  // namespace

std::vector<MapSetEntry> read_map_set(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) bad_set(file, "cannot be read");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    bad_set(file, std::string("is not valid JSON: ") + e.what());
  }
  // The object test must come first: indexing a JSON array by a key throws.
  if (!doc.is_object() || !doc.contains("maps") || !doc["maps"].is_array())
    bad_set(file, "wants {\"maps\": [...]}");
  const auto& maps = doc["maps"];
  if (maps.empty()) bad_set(file, "lists no map");
  std::vector<MapSetEntry> entries;
  std::set<std::string> ids;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    MapSetEntry e = entry_from(file, maps[i], i);
    if (!ids.insert(e.id).second) bad_set(file, "the id \"" + e.id + "\" is used twice");
    entries.push_back(std::move(e));
  }
  return entries;
}

Settings map_settings(const Settings& settings, const MapSetEntry& entry) {
  Settings s = settings;
  s.set("LOGIC_MAP_PATH", utf8_text(entry.logic));
  s.set("DISPLAY_MAP_PATH", utf8_text(entry.display));
  // An entry without a mask clears the setting; otherwise the copy would keep a mask set for the
  // run and apply it to this map.
  s.set("LOGIC_MAP_MASK_PATH", entry.mask ? SettingValue(utf8_text(*entry.mask)) : SettingValue());
  // Named by the id: two maps whose files share a name never share a cache.
  s.set("SIFT_ANCHORS_AUTO_NAME", false);
  s.set("SIFT_ANCHORS_PATH", utf8_text(map_cache_path(settings, entry.id)));
  return s;
}

namespace {

bool has_map_set(const Settings& settings) {
  const auto file = settings.text_or_none("SIFT_MAP_SET");
  return file && !is_blank_text(*file);
}

}  // namespace

// Without a set the id plays no part. With one, the id north gives sift_anchors_north.npz in the
// folder of the ordinary cache.
fs::path map_cache_path(const Settings& settings, const std::string& id) {
  const fs::path one = sift_anchors_cache_path(settings);
  if (!has_map_set(settings)) return one;
  // Where the one map's cache would be: the output folder, or the folder
  // of SIFT_ANCHORS_PATH.
  return one.parent_path() / path_from_utf8("sift_anchors_" + id + ".npz");
}

// Needs the spans in rising x order, as anchor_atlas lays them. With map 0 ending at 1000 and map
// 1 starting at 6000, the border is 3500, which itself belongs to map 1. Positions left of the
// first map give 0, those past the last give the last.
int AnchorAtlas::map_at(double atlas_x) const {
  int best = 0;
  for (int i = 1; i < static_cast<int>(spans.size()); ++i) {
    // From halfway across the gap before it, x belongs to map i.
    const double gap_start = spans[i - 1].x_offset + spans[i - 1].width;
    if (atlas_x >= (gap_start + spans[i].x_offset) / 2.0) best = i;
  }
  return best;
}

// The three lists run in parallel, one element per map, and must not be empty.
AnchorAtlas anchor_atlas(const std::vector<const AnchorSet*>& sets, const std::vector<int>& widths,
                         const std::vector<int>& heights) {
  AnchorAtlas atlas;
  if (sets.size() == 1) {
    atlas.anchors = *sets[0];
    atlas.spans.push_back({0, sets[0]->des_big.rows, 0.0, widths[0]});
    return atlas;
  }
  // A pose's centre strays from the anchors that vote for it by at most the
  // minimap's extent on the map: far less than the largest map side.
  const int largest = std::max(*std::max_element(widths.begin(), widths.end()),
                               *std::max_element(heights.begin(), heights.end()));
  // Maps 1000 and 5000 wide, neither taller than 5000, get a gap of 5000, so the second starts at
  // 6000. Small maps still stand 4096 apart.
  const double gap = std::max(4096, largest);
  double x = 0.0;
  int row = 0;
  std::vector<cv::Mat> des;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const AnchorSet& a = *sets[i];
    // Descriptors and keypoints are appended in the same map order, which keeps row n paired with
    // keypoint n as long as each set has one row per keypoint. After a first map of 3 rows, the
    // second span starts at row 3.
    atlas.spans.push_back({row, a.des_big.rows, x, widths[i]});
    for (cv::KeyPoint k : a.kp_big) {
      // Only the copy moves; the map's own keypoints stay in map coordinates.
      k.pt.x += static_cast<float>(x);
      atlas.anchors.kp_big.push_back(k);
    }
    des.push_back(a.des_big);
    row += a.des_big.rows;
    x += widths[i] + gap;
  }
  cv::vconcat(des, atlas.anchors.des_big);
  atlas.anchors._kp_xy = anchor_positions(atlas.anchors.kp_big);
  return atlas;
}

std::optional<int> MapSet::index_of(const std::string& id) const {
  for (std::size_t i = 0; i < maps.size(); ++i)
    if (maps[i].maps.id == id) return static_cast<int>(i);
  return std::nullopt;
}

namespace {

// Lines written through it reach `to` with the map's id before them, as they
// are finished: the loading window shows one line at a time, which must say
// which map a tile of extraction belongs to.
class PrefixedLines : public std::streambuf {
 public:
  PrefixedLines(std::ostream& to, std::string prefix) : to_(to), prefix_(std::move(prefix)) {}
  // Sends on a last line that had no newline, so the target stream must outlive this object.
  ~PrefixedLines() override { sync(); }

 protected:
  // No buffer is set up, so each character arrives here and the line can be held back until its
  // newline.
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    line_.push_back(static_cast<char>(c));
    if (c == '\n') {
      to_ << prefix_ << line_ << std::flush;
      line_.clear();
    }
    return c;
  }
  // After std::endl the line has already gone out and nothing is left to send. Text flushed in
  // mid-line leaves at once, and what follows it gets the prefix again.
  int sync() override {
    if (!line_.empty()) to_ << prefix_ << line_ << std::flush;
    line_.clear();
    return 0;
  }

 private:
  std::ostream& to_;
  std::string prefix_, line_;
};

// The atlas over the set's maps; each map's descriptors then become a view
// of the atlas's rows, so that they are held once.
void build_atlas(MapSet& set) {
  if (set.maps.empty()) return;
  std::vector<const AnchorSet*> sets;
  std::vector<int> widths, heights;
  for (const MapData& d : set.maps) {
    sets.push_back(&d.anchors);
    widths.push_back(d.maps.map_width);
    heights.push_back(d.maps.map_height);
  }
  set.atlas = anchor_atlas(sets, widths, heights);
  // A single map's matrix is already shared with the atlas.
  if (set.maps.size() == 1) return;
  for (std::size_t i = 0; i < set.maps.size(); ++i) {
    const auto& span = set.atlas.spans[i];
    // The view keeps the atlas's data alive by reference count, while this map lets go of its
    // separate matrix. Spans of 3 and 5 rows become rows 0 to 2 and 3 to 7.
    set.maps[i].anchors.des_big =
        set.atlas.anchors.des_big.rowRange(span.first_row, span.first_row + span.rows);
  }
}

}  // namespace

MapSet load_map_set(const Settings& settings, std::ostream& out) {
  MapSet set;
  if (!has_map_set(settings)) {
    set.maps.push_back(load_map_data(settings, out));
  } else {
    const auto entries = read_map_set(path_from_utf8(settings.required_text("SIFT_MAP_SET")));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const MapSetEntry& e = entries[i];
      out << "== 地图 " << i + 1 << "/" << entries.size() << ": " << e.id;
      if (e.name != e.id) out << " (" << e.name << ")";
      out << std::endl;
      try {
        // Declared before the stream that writes to it, so it is destroyed after it. On an error
        // both are gone before the handler runs, so an unfinished line still comes out first.
        PrefixedLines lines(out, "[" + e.id + "] ");
        std::ostream map_out(&lines);
        set.maps.push_back(load_map_data(map_settings(settings, e), map_out));
      } catch (const StartupError& err) {
        throw StartupError("map \"" + e.id + "\": " + err.what());
      }
      // The loader leaves the default id; the entry's must be in place before the ids are gathered
      // for the forest's name.
      set.maps.back().maps.id = e.id;
    }
  }
  build_atlas(set);
  std::vector<std::string> ids;
  for (const MapData& m : set.maps) ids.push_back(m.maps.id);
  // Set after build_atlas, which replaces the whole atlas and would lose the path.
  set.atlas.forest_cache = forest_cache_path(settings, ids);
  return set;
}

// An empty result means no forest cache. Without a set, `ids` is ignored and the suffix follows
// the full name: a.npz becomes a.npz.kdforest.
fs::path forest_cache_path(const Settings& settings, const std::vector<std::string>& ids) {
  if (!settings.flag("SIFT_FOREST_CACHE", true)) return {};
  if (!has_map_set(settings)) {
    fs::path file = sift_anchors_cache_path(settings);
    file += ".kdforest";
    return file;
  }
  // Ids a and b give sift_anchors_a+b, in the set's order. Three ids of 60 characters make 13 +
  // 180 + 2 = 195, over the limit below, so the name keeps the first id and ends in +2.
  std::string name = "sift_anchors_";
  for (std::size_t i = 0; i < ids.size(); ++i) name += (i ? "+" : "") + ids[i];
  // Within every file system's name limit however many maps there are.
  if (name.size() > 120)
    name = "sift_anchors_" + ids.front() + "+" + std::to_string(ids.size() - 1);
  return sift_anchors_cache_path(settings).parent_path() / path_from_utf8(name + ".kdforest");
}

// With one map the path is unchanged; otherwise out/run.csv becomes out/run-north.csv for the id
// north.
fs::path path_for_map(const fs::path& path, const MapSet& set, const std::string& id) {
  if (set.maps.size() == 1) return path;
  fs::path name = path.stem();
  name += "-" + id;
  name += path.extension();
  return path.parent_path() / name;
}

MapSet map_set_of(std::vector<MapData> maps) {
  MapSet set;
  set.maps = std::move(maps);
  build_atlas(set);
  return set;
}

MapSet map_set_of(MapData data) {
  std::vector<MapData> maps;
  // Pushed rather than listed in braces, since an initializer list would copy the map data.
  maps.push_back(std::move(data));
  return map_set_of(std::move(maps));
}

// Without a set only the forest file is listed, because run_input_files adds the map files and the
// anchor cache itself.
std::vector<fs::path> map_set_files(const Settings& settings) {
  std::vector<fs::path> files;
  if (!has_map_set(settings)) {
    try {
      if (fs::path forest = forest_cache_path(settings, {}); !forest.empty())
        files.push_back(std::move(forest));
    } catch (const SettingsError&) {
      // a record without map settings has no cache either
    }
    return files;
  }
  files.push_back(path_from_utf8(settings.required_text("SIFT_MAP_SET")));
  try {
    std::vector<std::string> ids;
    // The set is read in full before the first turn, so growing `files` cannot disturb the path
    // passed in, and a set that fails to read leaves just its own file listed.
    for (const MapSetEntry& e : read_map_set(files.front())) {
      files.push_back(e.logic);
      files.push_back(e.display);
      if (e.mask) files.push_back(*e.mask);
      files.push_back(map_cache_path(settings, e.id));
      ids.push_back(e.id);
    }
    if (fs::path forest = forest_cache_path(settings, ids); !forest.empty())
      files.push_back(std::move(forest));
  } catch (const StartupError&) {
    // a set that cannot be read is reported by the start-up itself
  }
  return files;
}

}  // namespace mmt
