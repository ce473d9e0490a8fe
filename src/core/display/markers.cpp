/*
 * Turns a marker file into checked Marker records, then into positions in a view and text for
 * display. read_markers picks the JSON or CSV reader by extension; both stop at the first bad
 * entry and hand back no partial list, only a reason in `error`. place_markers projects the
 * records through the caller's transform and returns entries that point into the caller's vector,
 * so that vector must stay alive and unchanged while they are used. The functions share no mutable
 * state, so apart from that lifetime they can be called in any order.
 */
#include "core/display/markers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

namespace mmt {
namespace fs = std::filesystem;

namespace {

// The fields of one CSV line; nullopt for an unclosed quote.
std::optional<std::vector<std::string>> csv_fields(const std::string& line) {
  // Starts with one empty field, so a line with n commas outside quotes gives n + 1 fields, the
  // last possibly empty.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"' && fields.back().empty()) {
      // A quote opens quoting only while the field is still empty; later it is an ordinary
      // character, so 5" rock keeps its quote, and so does a field with a space before the quote.
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  // Lines are split one at a time, so a quoted field cannot run on into the next line.
  if (quoted) return std::nullopt;
  return fields;
}

std::string trimmed(std::string s) {
  const auto a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

std::optional<double> number(const std::string& text) {
  double v = 0;
  const std::string t = trimmed(text);
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // The pointer check refuses trailing text such as "12px"; the finite check is needed because
  // from_chars also accepts "inf" and "nan".
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

std::optional<std::vector<Marker>> read_csv(std::istream& in, std::string& error) {
  std::string line;
  int line_no = 0;
  std::vector<std::string> columns;
  std::vector<Marker> out;
  const auto fail = [&](const std::string& why) {
    error = "line " + std::to_string(line_no) + ": " + why;
    return std::nullopt;
  };
  while (std::getline(in, line)) {
    // Counts skipped lines too, so the number in an error matches what a text editor shows.
    ++line_no;
    // Left in place, the three bytes would become part of the first column's name and "x" would
    // not be found.
    if (line_no == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // a BOM
    if (trimmed(line).empty() || trimmed(line)[0] == '#') continue;
    const auto fields = csv_fields(line);
    if (!fields) return fail("a quote is not closed");
    // Empty `columns` means the header is still to come. csv_fields returns at least one field, so
    // this branch runs once. Names are trimmed but case-sensitive: "X" does not count as "x".
    if (columns.empty()) {
      for (const auto& f : *fields) columns.push_back(trimmed(f));
      for (const char* need : {"x", "y"})
        if (std::find(columns.begin(), columns.end(), need) == columns.end())
          return fail(std::string("the header names no column \"") + need + "\"");
      continue;
    }
    if (fields->size() != columns.size())
      return fail(std::to_string(fields->size()) + " fields where the header has " +
                  std::to_string(columns.size()));
    Marker m;
    // Columns with other names are ignored. x and y are both set here, since the header check made
    // sure that the two columns exist.
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const std::string& col = columns[i];
      const std::string& v = (*fields)[i];
      if (col == "x" || col == "y") {
        const auto n = number(v);
        if (!n) return fail(col + " is not a number: \"" + trimmed(v) + "\"");
        (col == "x" ? m.x : m.y) = *n;
      } else if (col == "label") {
        m.label = trimmed(v);
      } else if (col == "category") {
        m.category = trimmed(v);
      } else if (col == "map") {
        m.map = trimmed(v);
      }
    }
    // Tested before the push, so exactly kMaxMarkers pass and the next one fails.
    if (out.size() == kMaxMarkers)
      return fail("more than " + std::to_string(kMaxMarkers) + " markers");
    out.push_back(std::move(m));
  }
  // Reached when the file is empty or holds only blanks and comments. A header without rows is
  // valid and gives an empty list.
  if (columns.empty()) {
    error = "no header line (x,y,label,category,map)";
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<Marker>> read_json(std::istream& in, std::string& error) {
  // With exceptions turned off, a syntax error comes back as a discarded value, tested next.
  const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded()) {
    error = "not valid JSON";
    return std::nullopt;
  }
  const nlohmann::json* list = &j;
  if (j.is_object()) {
    const auto it = j.find("markers");
    if (it == j.end()) {
      error = "no \"markers\" list";
      return std::nullopt;
    }
    list = &*it;
  }
  if (!list->is_array()) {
    error = "\"markers\" is not a list";
    return std::nullopt;
  }
  if (list->size() > kMaxMarkers) {
    error = "more than " + std::to_string(kMaxMarkers) + " markers";
    return std::nullopt;
  }
  std::vector<Marker> out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& e = (*list)[i];
    const auto fail = [&](const std::string& why) {
      error = "marker " + std::to_string(i + 1) + ": " + why;
      return std::nullopt;
    };
    if (!e.is_object()) return fail("not an object");
    Marker m;
    for (const char* key : {"x", "y"}) {
      const auto it = e.find(key);
      if (it == e.end() || !it->is_number() || !std::isfinite(it->get<double>()))
        return fail(std::string("\"") + key + "\" missing or not a number");
      (std::string(key) == "x" ? m.x : m.y) = it->get<double>();
    }
    // The pointers lead into this entry's `m`, so the table is built anew for each marker. An
    // absent or null key leaves the text empty; a number is refused, not converted.
    for (const auto& [key, field] : {std::pair<const char*, std::string*>{"label", &m.label},
                                     {"category", &m.category},
                                     {"map", &m.map}}) {
      const auto it = e.find(key);
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_string()) return fail(std::string("\"") + key + "\" is not a string");
      *field = it->get<std::string>();
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

std::optional<std::vector<Marker>> read_markers(const fs::path& path, std::string& error) {
  std::error_code ec;
  // The error_code overload does not throw; a directory or a failed lookup ends here as well.
  if (!fs::is_regular_file(path, ec)) {
    error = "no such file";
    return std::nullopt;
  }
  // Binary mode keeps the \r of CRLF line ends on every platform; trimmed() removes it from the
  // CSV fields.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot be read";
    return std::nullopt;
  }
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return ext == ".json" ? read_json(in, error) : read_csv(in, error);
}

std::vector<PlacedMarker> place_markers(const std::vector<Marker>& markers,
                                        const std::string& map_id, cv::Point2d player,
                                        const cv::Matx23d& to_view, cv::Size view, int nearest,
                                        int edge_margin) {
  std::vector<PlacedMarker> inside, outside;
  const cv::Point2d centre(view.width / 2.0, view.height / 2.0);
  // Half the size of the inner rectangle, `edge_margin` in from each side. A marker in the margin
  // strip is therefore treated as outside and pinned.
  const double half_w = view.width / 2.0 - edge_margin, half_h = view.height / 2.0 - edge_margin;
  for (const Marker& m : markers) {
    if (!m.map.empty() && m.map != map_id) continue;
    const cv::Point2d v(to_view(0, 0) * m.x + to_view(0, 1) * m.y + to_view(0, 2),
                        to_view(1, 0) * m.x + to_view(1, 1) * m.y + to_view(1, 2));
    const double distance = std::hypot(m.x - player.x, m.y - player.y);
    const cv::Point2d d = v - centre;
    if (std::abs(d.x) <= half_w && std::abs(d.y) <= half_h) {
      inside.push_back({&m, v, true, 0.0, distance});
      continue;
    }
    // Pinned where the line from the centre leaves the inner rectangle.
    const double k =
        std::min(half_w / std::max(std::abs(d.x), 1e-9), half_h / std::max(std::abs(d.y), 1e-9));
    // In a 400 x 400 view with margin 20, d = (360, 90) gives k = min(180/360, 180/90) = 0.5, so
    // the marker is pinned at (380, 245). Negating d.y, which grows downwards, makes the angle
    // clockwise from up: here about 104 degrees.
    outside.push_back({&m, centre + d * k, false, std::atan2(d.x, -d.y), distance});
  }
  // A negative `nearest` counts as 0, and the cap keeps the iterators below within the vector.
  const auto n =
      std::min<std::size_t>(outside.size(), static_cast<std::size_t>(std::max(0, nearest)));
  std::partial_sort(outside.begin(), outside.begin() + static_cast<std::ptrdiff_t>(n),
                    outside.end(),
                    [](const auto& a, const auto& b) { return a.distance < b.distance; });
  // Inside markers keep their input order and are not limited by `nearest`; the outside ones
  // follow, nearest first.
  inside.insert(inside.end(), outside.begin(), outside.begin() + static_cast<std::ptrdiff_t>(n));
  return inside;
}

std::string distance_text(double map_px) {
  double d = std::max(0.0, std::round(map_px));
  if (d >= 100.0) {
    // The step is the place value of the second digit: 1234 has step 100 and becomes 1200; 996 has
    // step 10 and rounds up to 1000.
    const double step = std::pow(10.0, std::floor(std::log10(d)) - 1.0);
    d = std::round(d / step) * step;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", d);
  return text;
}

cv::Scalar category_colour(const std::string& category) {
  // A fixed palette, readable on maps of any colour with a dark outline.
  static const cv::Scalar palette[] = {{60, 200, 255},  {255, 160, 60}, {120, 230, 120},
                                       {230, 110, 230}, {80, 120, 255}, {255, 255, 120},
                                       {200, 200, 200}, {60, 255, 200}};
  std::uint32_t h = 2166136261u;  // FNV-1a: the same on every run and platform
  // Going through unsigned char matters: a plain char may be signed, and non-ASCII names would
  // then hash differently between platforms. The multiplication wraps at 32 bits as part of the
  // hash.
  for (const unsigned char c : category) h = (h ^ c) * 16777619u;
  // With eight colours, different categories can share one; an empty category gets a colour too.
  return palette[h % (sizeof palette / sizeof palette[0])];
}

std::string markers_json(const std::vector<Marker>& markers) {
  nlohmann::json list = nlohmann::json::array();
  for (const Marker& m : markers) {
    const cv::Scalar c = category_colour(m.category);
    char colour[8];
    // The channels are stored as BGR, so they are written in reverse: {60, 200, 255} becomes
    // "#ffc83c". That is seven characters and the terminator, exactly the buffer's size.
    std::snprintf(colour, sizeof colour, "#%02x%02x%02x", int(c[2]), int(c[1]), int(c[0]));
    list.push_back({{"x", m.x},
                    {"y", m.y},
                    {"label", m.label},
                    {"category", m.category},
                    {"map", m.map},
                    {"colour", colour}});
  }
  // Labels come from the player's file: invalid UTF-8 is replaced, not refused.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace mmt
