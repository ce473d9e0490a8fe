#include "core/display/window_state.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/os/output_file.h"
#include "core/os/user_folders.h"

namespace mmt {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNorthUp = "north-up";
constexpr const char* kHeadingUp = "heading-up";

std::string geometry_text(const WindowGeometry& g) {
  std::ostringstream os;
  os << g.width << 'x' << g.height << (g.left < 0 ? "" : "+") << g.left << (g.top < 0 ? "" : "+")
     << g.top;
  return os.str();
}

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

}  // namespace

fs::path window_state_path() { return user_config_dir() / "tracker-window.json"; }

std::optional<WindowState> read_window_state(const fs::path& path, std::string& error) {
  error.clear();
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot be read";
    return std::nullopt;
  }
  const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded()) {
    error = "not valid JSON";
    return std::nullopt;
  }
  return state_from(j, error);
}

void write_window_state(const fs::path& path, const WindowState& s) {
  fs::create_directories(path.parent_path());
  nlohmann::ordered_json j;
  j["geometry"] = geometry_text(s.geometry);
  j["zoom"] = s.zoom;
  j["opacity"] = s.opacity;
  j["mode"] = s.mode == ViewMode::heading_up ? kHeadingUp : kNorthUp;
  j["click_through"] = s.click_through;
  OutputFile out(path);
  out.stream() << j.dump(2) << '\n';
  out.commit();
}

}  // namespace mmt
