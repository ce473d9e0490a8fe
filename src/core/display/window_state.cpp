/*
 * Keeps two small JSON files in the user's config folder: the tracker window's state and the
 * picked minimap region. Both reads load the file through one helper, then check types and ranges
 * before a value is handed out; the first failure sets the error text and ends the read. Both
 * writes build an ordered object, so keys stay in the order given, and share one helper that puts
 * it on disk.
 */
#include "core/display/window_state.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/os/output_file.h"
#include "core/os/user_folders.h"

namespace mmt {
namespace fs = std::filesystem;

namespace {

// Reader and writer share these two words; changing one makes files already kept with it fail as
// out of range.
constexpr const char* kNorthUp = "north-up";
constexpr const char* kHeadingUp = "heading-up";

// The state in `j`, or the reason it is not one.
std::optional<WindowState> state_from(const nlohmann::json& j, std::string& error) {
  if (!j.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  WindowState s;
  const auto geometry = j.find("geometry");
  const auto zoom = j.find("zoom");
  const auto opacity = j.find("opacity");
  const auto mode = j.find("mode");
  const auto click = j.find("click_through");
  // Types are settled before any get, which would throw on a mismatch instead of filling `error`.
  if (geometry == j.end() || !geometry->is_string() || zoom == j.end() || !zoom->is_number() ||
      opacity == j.end() || !opacity->is_number() || mode == j.end() || !mode->is_string() ||
      click == j.end() || !click->is_boolean()) {
    error = "geometry, zoom, opacity, mode or click_through missing or of the wrong type";
    return std::nullopt;
  }
  const auto g = parse_window_geometry(geometry->get<std::string>());
  s.zoom = zoom->get<double>();
  s.opacity = opacity->get<double>();
  const std::string m = mode->get<std::string>();
  // The limits themselves pass, so an opacity of 0.2 is kept and 0.19 refuses the whole state.
  if (!g || !(s.zoom >= kMinViewZoom && s.zoom <= kMaxViewZoom) ||
      !(s.opacity >= 0.2 && s.opacity <= 1.0) || (m != kNorthUp && m != kHeadingUp)) {
    error = "a value out of range";
    return std::nullopt;
  }
  s.geometry = *g;
  s.mode = m == kHeadingUp ? ViewMode::heading_up : ViewMode::north_up;
  s.click_through = click->get<bool>();
  return s;
}

// The JSON of a kept file: nullopt with an empty error when there is none.
std::optional<nlohmann::json> read_kept_json(const fs::path& path, std::string& error) {
  // Cleared first, so that a text left from an earlier call cannot make a missing file look like a
  // broken one.
  error.clear();
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot be read";
    return std::nullopt;
  }
  // With exceptions off, bad text comes back as a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded()) {
    error = "not valid JSON";
    return std::nullopt;
  }
  return j;
}

void write_kept_json(const fs::path& path, const nlohmann::ordered_json& j) {
  // The folder comes first, as it may not exist on a first run; this call throws if it cannot be
  // made.
  fs::create_directories(path.parent_path());
  OutputFile out(path);
  out.stream() << j.dump(2) << '\n';
  out.commit();
}

}  // namespace

fs::path window_state_path() { return user_config_dir() / "tracker-window.json"; }

std::optional<WindowState> read_window_state(const fs::path& path, std::string& error) {
  const auto j = read_kept_json(path, error);
  return j ? state_from(*j, error) : std::nullopt;
}

fs::path kept_region_path() { return user_config_dir() / "minimap-region.json"; }

namespace {

// A whole number within [lo, hi] at `key`, or nullopt with `error` said.
std::optional<int> whole_in(const nlohmann::json& j, const char* key, std::int64_t lo,
                            std::int64_t hi, std::string& error) {
  // An array or a bare number at the top level ends up here as a missing key.
  const auto it = j.is_object() ? j.find(key) : j.end();
  if (it == j.end() || !it->is_number_integer()) {
    error = std::string("\"") + key + "\" missing or not a whole number";
    return std::nullopt;
  }
  // Compared at 64 bits and narrowed only afterwards, so 3000000000 is refused rather than wrapped
  // into an int.
  const auto v = it->get<std::int64_t>();
  if (v < lo || v > hi) {
    error = "a value out of range";
    return std::nullopt;
  }
  return static_cast<int>(v);
}

}  // namespace

std::optional<KeptRegion> read_kept_region(const fs::path& path, std::string& error) {
  const auto j = read_kept_json(path, error);
  if (!j) return std::nullopt;
  KeptRegion kept;
  MinimapRegion& r = kept.region;
  // The pointers lead into `kept` through `r`, so each checked value lands directly in the result.
  for (const auto& [key, field] : {std::pair<const char*, int*>{"left", &r.left},
                                   {"top", &r.top},
                                   {"width", &r.width},
                                   {"height", &r.height}}) {
    // Made into strings because == on two const char* would compare addresses.
    const bool side = std::string(key) == "width" || std::string(key) == "height";
    const auto v = side ? whole_in(*j, key, 8, kMaxWindowSide, error)
                        : whole_in(*j, key, -32768, 32767, error);
    if (!v) return std::nullopt;
    *field = *v;
  }
  const auto w = j->find("window");
  // No window entry is a valid file: the region stands alone, and its offsets may then be
  // negative.
  if (w == j->end()) return kept;
  const auto pattern = w->is_object() ? w->find("pattern") : w->end();
  if (pattern == w->end() || !pattern->is_string() || pattern->get<std::string>().empty()) {
    error = "\"window\" without its \"pattern\"";
    return std::nullopt;
  }
  KeptRegion::Window kw;
  kw.pattern = pattern->get<std::string>();
  const auto cw = whole_in(*w, "client_width", 8, kMaxWindowSide, error);
  // Skipped when the width failed, so `error` keeps the first reason.
  const auto ch = cw ? whole_in(*w, "client_height", 8, kMaxWindowSide, error) : std::nullopt;
  if (!cw || !ch) return std::nullopt;
  kw.client_width = *cw;
  kw.client_height = *ch;
  // With a window the region must fit its client area: left 900 and width 200 in a 1000 wide area
  // reach 1100 and are refused.
  if (r.left < 0 || r.top < 0 || r.left + r.width > kw.client_width ||
      r.top + r.height > kw.client_height) {
    error = "the region does not lie in the window";
    return std::nullopt;
  }
  kept.window = kw;
  return kept;
}

void write_kept_region(const fs::path& path, const KeptRegion& kept) {
  const MinimapRegion& r = kept.region;
  nlohmann::ordered_json j;
  j["left"] = r.left;
  j["top"] = r.top;
  j["width"] = r.width;
  j["height"] = r.height;
  // The key is left out when no window is set, which the reader takes as none.
  if (kept.window) {
    j["window"]["pattern"] = kept.window->pattern;
    j["window"]["client_width"] = kept.window->client_width;
    j["window"]["client_height"] = kept.window->client_height;
  }
  write_kept_json(path, j);
}

void write_window_state(const fs::path& path, const WindowState& s) {
  nlohmann::ordered_json j;
  // The text has to be one that parse_window_geometry accepts, or the next read refuses the whole
  // state.
  j["geometry"] = window_geometry_text(s.geometry);
  j["zoom"] = s.zoom;
  j["opacity"] = s.opacity;
  j["mode"] = s.mode == ViewMode::heading_up ? kHeadingUp : kNorthUp;
  j["click_through"] = s.click_through;
  write_kept_json(path, j);
}

}  // namespace mmt
