#include "core/settings/settings_file.h"

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/os/file_time.h"
#include "core/os/image_file.h"
#include "core/os/user_folders.h"
#include "core/settings/window_geometry.h"

namespace mmt {
namespace fs = std::filesystem;

namespace {
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      bool same = std::toupper(static_cast<unsigned char>(a[i - 1])) ==
                  std::toupper(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string where_in(const std::string& text, std::size_t byte) {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(col);
}

using json = nlohmann::json;

[[noreturn]] void wrong_kind(const fs::path& file, const std::string& key, SettingKind kind,
                             const std::string& extra = {}) {
  throw SettingsError("settings file " + file.string() + ": " + key + " must be " +
                      setting_kind_name(kind) + extra);
}

int region_field(const fs::path& file, const std::string& key, const json& obj, const char* field) {
  auto it = obj.find(field);
  if (it == obj.end() || !it->is_number_integer())
    wrong_kind(file, key, SettingKind::Region, std::string(" (field \"") + field + "\")");
  // Screen coordinates are 16-bit on X11: a larger value would wrap to
  // another place on the screen instead of failing.
  const bool size = std::string_view(field) == "width" || std::string_view(field) == "height";
  const std::int64_t lo = size ? 1 : -32768, hi = size ? 16384 : 32767;
  auto v = it->get<std::int64_t>();
  if (v < lo || v > hi)
    wrong_kind(file, key, SettingKind::Region,
               std::string(" (field \"") + field + "\" from " + std::to_string(lo) + " to " +
                   std::to_string(hi) + ")");
  return static_cast<int>(v);
}

SettingValue value_from_json(const fs::path& file, const std::string& key, const SettingSpec& spec,
                             const json& v) {
  if (v.is_null()) {
    if (!spec.nullable) wrong_kind(file, key, spec.kind, ", not null");
    return std::monostate{};
  }
  switch (spec.kind) {
    case SettingKind::Integer:
      if (v.is_number_integer()) return v.get<std::int64_t>();
      if (v.is_number_float()) return v.get<double>();  // read as integer by truncation
      break;
    case SettingKind::Real:
      if (v.is_number_integer()) return v.get<std::int64_t>();
      if (v.is_number_float()) return v.get<double>();
      break;
    case SettingKind::Flag:
      // Flags read the truth of their value, so 0 and 1 serve as well; text
      // does not ("false" would read as true).
      if (v.is_boolean()) return v.get<bool>();
      if (v.is_number_integer()) return v.get<std::int64_t>();
      if (v.is_number_float()) return v.get<double>();
      break;
    case SettingKind::Text:
      if (v.is_string()) return v.get<std::string>();
      break;
    case SettingKind::Path:
      if (v.is_string()) {
        auto text = v.get<std::string>();
        // The file system would read the path only up to the NUL.
        if (text.find('\0') != std::string::npos)
          wrong_kind(file, key, spec.kind, " without NUL characters");
        const fs::path p = path_from_utf8(text);
        // Relative paths mean "next to the settings file"; blank stays blank.
        if (!text.empty() && p.is_relative() &&
            text.find_first_not_of(" \t\r\n") != std::string::npos) {
          return utf8_text((fs::absolute(file).parent_path() / p).lexically_normal());
        }
        return text;
      }
      break;
    case SettingKind::Region:
      if (v.is_object()) {
        for (const auto& [field, _] : v.items()) {
          if (field != "top" && field != "left" && field != "width" && field != "height")
            wrong_kind(file, key, spec.kind, " (unknown field \"" + field + "\")");
        }
        MinimapRegion r{region_field(file, key, v, "top"), region_field(file, key, v, "left"),
                        region_field(file, key, v, "width"), region_field(file, key, v, "height")};
        if (std::int64_t(r.left) + r.width > 32768 || std::int64_t(r.top) + r.height > 32768)
          wrong_kind(file, key, spec.kind, " that ends within 32768 screen pixels");
        return r;
      }
      break;
  }
  wrong_kind(file, key, spec.kind);
}
std::string number_text(double v) {
  std::ostringstream os;
  os << std::setprecision(15) << v;
  return os.str();
}

// Numbers outside the key's range are refused here, when the file is read,
// not when a frame step first reads them.
void check_range(const fs::path& file, const std::string& key, const SettingSpec& spec,
                 const SettingValue& value) {
  if (!spec.range || std::holds_alternative<std::monostate>(value)) return;
  if (spec.kind != SettingKind::Integer && spec.kind != SettingKind::Real) return;
  const double v = setting_to_real(key, value);
  const auto& r = *spec.range;
  if ((v >= r.lo && v <= r.hi) || (r.zero_ok && v == 0.0)) return;
  throw SettingsError("settings file " + file.string() + ": " + key + " is " + number_text(v) +
                      ", outside the range " + number_text(r.lo) + " to " + number_text(r.hi) +
                      (r.zero_ok ? " (or 0)" : ""));
}

// Text keys with a form of their own.
void check_form(const fs::path& file, const std::string& key, const SettingValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  if (key != "WINDOW_GEOMETRY" || !text || parse_window_geometry(*text)) return;
  throw SettingsError("settings file " + file.string() + ": WINDOW_GEOMETRY is \"" + *text +
                      "\", not WIDTHxHEIGHT+LEFT+TOP with a width and height from " +
                      std::to_string(kMinWindowSide) + " to " + std::to_string(kMaxWindowSide));
}

void check_choice(const fs::path& file, const std::string& key, const SettingSpec& spec,
                  const SettingValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  if (spec.choices.empty() || !text) return;
  std::string list;
  for (const auto c : spec.choices) {
    if (*text == c) return;
    list += (list.empty() ? "\"" : ", \"") + std::string(c) + "\"";
  }
  throw SettingsError("settings file " + file.string() + ": " + key + " is \"" + *text +
                      "\", not one of " + list);
}

// The file's text, refusing what is not a regular file or is implausibly
// large for a settings file (a folder, /dev/zero, a map by mistake).
std::string read_settings_text(const fs::path& file) {
  constexpr std::uintmax_t kMaxBytes = 1 << 20;
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec || !fs::exists(status))
    throw SettingsError("settings file " + file.string() + " cannot be opened");
  if (!fs::is_regular_file(status))
    throw SettingsError("settings file " + file.string() + " is not a regular file");
  // Read at most one byte more than allowed: the bound holds whatever the
  // file claims (or grows to) while it is read.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw SettingsError("settings file " + file.string() + " cannot be opened");
  std::string text(kMaxBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) throw SettingsError("settings file " + file.string() + " cannot be read");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxBytes)
    throw SettingsError("settings file " + file.string() +
                        " is too large; a settings file has at most " + std::to_string(kMaxBytes) +
                        " bytes");
  return text;
}

}  // namespace

std::string closest_setting_key(std::string_view key) {
  std::string best;
  std::size_t best_d = static_cast<std::size_t>(-1);
  for (const char* known : known_setting_keys()) {
    std::size_t d = edit_distance(key, known);
    if (d < best_d) {
      best_d = d;
      best = known;
    }
  }
  return best;
}

void apply_settings_file(Settings& settings, const fs::path& file) {
  const std::string text = read_settings_text(file);

  // A key given twice would silently take the last value: the user may have
  // edited the first one. Said instead, with the key.
  std::vector<std::vector<std::string>> keys_by_depth;
  std::string duplicate;
  const json::parser_callback_t note_duplicates = [&](int, json::parse_event_t event,
                                                      json& parsed) {
    if (event == json::parse_event_t::object_start) keys_by_depth.emplace_back();
    if (event == json::parse_event_t::object_end && !keys_by_depth.empty())
      keys_by_depth.pop_back();
    if (event == json::parse_event_t::key && !keys_by_depth.empty()) {
      auto& seen = keys_by_depth.back();
      const std::string key = parsed.get<std::string>();
      if (std::find(seen.begin(), seen.end(), key) != seen.end() && duplicate.empty())
        duplicate = key;
      seen.push_back(key);
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text, note_duplicates);
  } catch (const json::out_of_range& e) {
    // A number beyond the range of a double (1e400).
    std::string msg = e.what();
    if (auto pos = msg.find("] "); pos != std::string::npos) msg = msg.substr(pos + 2);
    throw SettingsError("settings file " + file.string() + " holds a number out of range: " + msg);
  } catch (const json::parse_error& e) {
    std::string msg = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    if (auto pos = msg.find("] "); pos != std::string::npos) msg = msg.substr(pos + 2);
    throw SettingsError("settings file " + file.string() + " is not valid JSON at " +
                        where_in(text, e.byte == 0 ? 0 : e.byte - 1) + ": " + msg);
  }
  if (!doc.is_object())
    throw SettingsError("settings file " + file.string() +
                        " must hold a JSON object of setting names and values");
  if (!duplicate.empty())
    throw SettingsError("settings file " + file.string() + ": \"" + duplicate +
                        "\" is given more than once; keep one");

  // Check everything first so that a bad file changes nothing.
  std::vector<std::pair<std::string, SettingValue>> parsed;
  for (const auto& [key, value] : doc.items()) {
    if (key == "_BASE" || key == "_OUT")
      throw SettingsError("settings file " + file.string() + ": " + key +
                          " is worked out at start and cannot be set");
    const auto spec = setting_spec(key);
    if (!spec)
      throw SettingsError("settings file " + file.string() + ": unknown setting \"" + key +
                          "\" (did you mean \"" + closest_setting_key(key) + "\"?)");
    SettingValue v = value_from_json(file, key, *spec, value);
    check_range(file, key, *spec, v);
    check_choice(file, key, *spec, v);
    check_form(file, key, v);
    parsed.emplace_back(key, std::move(v));
  }
  for (auto& [key, value] : parsed) settings.set_from_file(key, std::move(value));
  settings.set_source_file(fs::absolute(file));
}

namespace {

// The files a start without --settings applies, in order.
std::vector<fs::path> default_settings_files(const fs::path& out_dir) {
  // A portable or development run: beside the output folder, only there.
  if (const fs::path beside = out_dir / "settings.json"; is_existing_file(beside)) return {beside};
  if (out_dir != user_cache_dir()) return {};
  // An installed package: the installed sample's settings, then the user's
  // over them, so that a user's file that sets a few keys keeps the sample
  // maps instead of naming map files the user never chose.
  std::vector<fs::path> files;
  const fs::path sample =
      _runtime_base_dir().parent_path() / "share" / "minimap-tracker" / "settings.json";
  if (is_existing_file(sample)) files.push_back(sample);
  if (const fs::path user = user_config_dir() / "settings.json"; is_existing_file(user))
    files.push_back(user);
  return files;
}

}  // namespace

Settings load_settings(const std::optional<fs::path>& file) {
  Settings s = shipped_settings();
  if (file) {
    apply_settings_file(s, *file);
  } else {
    for (const fs::path& found : default_settings_files(path_from_utf8(s.required_text("_OUT"))))
      apply_settings_file(s, found);
  }
  return s;
}

}  // namespace mmt
