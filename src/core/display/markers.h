#pragma once

// The player's own markers (SIFT_MARKERS_PATH): places on the map with a
// label and a category, read from CSV or JSON, drawn on the tracker's view
// and the feed's page. A file that is not right is refused as a whole, with
// the line (or entry) and the reason; tracking never depends on it.
//
// CSV: a header naming the columns (x and y needed; label, category and map
// optional, in any order), then one marker per line; fields may be quoted
// ("a, b" and "" inside quotes as in RFC 4180); blank lines and lines
// starting with # are skipped.
// JSON: {"markers": [{"x": 1, "y": 2, "label": "…", "category": "…",
// "map": "…"}, …]} or the array alone.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace mmt {

struct Marker {
  double x = 0, y = 0;  // map px
  std::string label, category;
  std::string map;  // the map id it is on; empty: every map
  bool operator==(const Marker&) const = default;
};

// The markers of the file, or nullopt with the reason in `error` (naming
// the line or entry). At most kMaxMarkers; a file of more is refused.
std::optional<std::vector<Marker>> read_markers(const std::filesystem::path& path,
                                                std::string& error);
inline constexpr std::size_t kMaxMarkers = 20000;

// Where the markers are in the view: the ones inside it, and the `nearest`
// nearest outside it pinned to its edge, pointing towards them.
struct PlacedMarker {
  const Marker* marker;
  cv::Point2d at;  // view px (on the edge for one outside)
  bool inside;
  double direction;  // radians, clockwise from view up (outside ones)
  double distance;   // map px from the player
};

// `to_view` maps map px to view px (the view's own transform); markers on
// another map than `map_id` are left out.
std::vector<PlacedMarker> place_markers(const std::vector<Marker>& markers,
                                        const std::string& map_id, cv::Point2d player,
                                        const cv::Matx23d& to_view, cv::Size view, int nearest,
                                        int edge_margin);

// The distance beside a marker outside the view: two significant digits
// ("87", "130", "1200"), so that the label changes a few times on a walk
// towards the marker, not on every frame.
std::string distance_text(double map_px);

// A colour per category (BGR), the same on every run.
cv::Scalar category_colour(const std::string& category);

// The markers as the feed's page reads them: a JSON list of {"x", "y",
// "label", "category", "map", "colour": "#rrggbb"}.
std::string markers_json(const std::vector<Marker>& markers);

}  // namespace mmt
