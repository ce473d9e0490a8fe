#include "core/display/window_state.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/os/output_file.h"
#include "core/os/user_folders.h"

namespace mmt {
namespace fs = std::filesystem;

namespace {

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
  error.clear();
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot be read";
    return std::nullopt;
  }
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded()) {
    error = "not valid JSON";
    return std::nullopt;
  }
  return j;
}

void write_kept_json(const fs::path& path, const nlohmann::ordered_json& j) {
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

std::optional<MinimapRegion> read_kept_region(const fs::path& path, std::string& error) {
  const auto j = read_kept_json(path, error);
  if (!j) return std::nullopt;
  MinimapRegion r;
  for (const auto& [key, field] : {std::pair<const char*, int*>{"left", &r.left},
                                   {"top", &r.top},
                                   {"width", &r.width},
                                   {"height", &r.height}}) {
    const auto it = j->is_object() ? j->find(key) : j->end();
    if (it == j->end() || !it->is_number_integer()) {
      error = std::string("\"") + key + "\" missing or not a whole number";
      return std::nullopt;
    }
    const auto v = it->get<std::int64_t>();
    const bool side = std::string(key) == "width" || std::string(key) == "height";
    if (side ? (v < 8 || v > kMaxWindowSide) : (v < -32768 || v > 32767)) {
      error = "a value out of range";
      return std::nullopt;
    }
    *field = static_cast<int>(v);
  }
  return r;
}

void write_kept_region(const fs::path& path, const MinimapRegion& r) {
  nlohmann::ordered_json j;
  j["left"] = r.left;
  j["top"] = r.top;
  j["width"] = r.width;
  j["height"] = r.height;
  write_kept_json(path, j);
}

void write_window_state(const fs::path& path, const WindowState& s) {
  nlohmann::ordered_json j;
  j["geometry"] = window_geometry_text(s.geometry);
  j["zoom"] = s.zoom;
  j["opacity"] = s.opacity;
  j["mode"] = s.mode == ViewMode::heading_up ? kHeadingUp : kNorthUp;
  j["click_through"] = s.click_through;
  write_kept_json(path, j);
}

}  // namespace mmt
