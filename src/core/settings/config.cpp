// The settings record: its read forms, conversions, run-time folders and the
// record built from the settings table (key_table.cpp).

#include "core/settings/config.h"
#include "core/os/image_file.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/os/executable_path.h"
#include "core/os/file_time.h"
#include "core/os/user_folders.h"
#include "core/settings/key_table.h"

namespace mmt {
namespace fs = std::filesystem;

namespace {

using settings_detail::KeyRow;
using settings_detail::OutFile;

// Scans the table from the top and compares by content, so the first row with the key wins. The
// pointer goes into key_table's static vector and stays valid for the rest of the run; an unknown
// key gives nullptr, which callers must handle.
const KeyRow* find_spec(std::string_view key) {
  for (const auto& spec : settings_detail::key_table()) {
    if (key == spec.key) return &spec;
  }
  return nullptr;
}

// Names the stored alternative, not its value, for the messages of conversion_error. std::visit
// needs an overload for every alternative, so a new type in SettingValue has to be added here and
// in setting_truth.
std::string describe(const SettingValue& v) {
  struct {
    std::string operator()(std::monostate) const { return "no value"; }
    std::string operator()(bool) const { return "a flag"; }
    std::string operator()(std::int64_t) const { return "an integer"; }
    std::string operator()(double) const { return "a real"; }
    std::string operator()(const std::string&) const { return "a text"; }
    std::string operator()(const MinimapRegion&) const { return "a minimap region"; }
  } visitor;
  return std::visit(visitor, v);
}

// [[noreturn]] lets value-returning readers end in this call without a return. Reading a stored
// flag with required_region gives "setting KEY holds a flag and cannot be read as a minimap
// region".
[[noreturn]] void conversion_error(std::string_view key, const SettingValue& v, const char* want) {
  throw SettingsError("setting " + std::string(key) + " holds " + describe(v) +
                      " and cannot be read as " + want);
}

// True for no value, false, 0, 0.0 and empty text. The text "0" is not zero-like, because only its
// emptiness counts.
bool is_zero_like(const SettingValue& v) { return !setting_truth(v); }

}  // namespace

// ---- record ---------------------------------------------------------------

const SettingValue* Settings::find(std::string_view key) const {
  // std::less<> on the map allows the lookup by string_view without building a std::string. The
  // pointer returned stays valid until that key is erased; assigning the key again changes the
  // value behind it.
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void Settings::set(std::string key, SettingValue value) {
  // The last writer decides the origin: a plain set after set_from_file makes the key count as
  // built in again.
  if (auto it = file_keys_.find(key); it != file_keys_.end()) file_keys_.erase(it);
  values_.insert_or_assign(std::move(key), std::move(value));
}

void Settings::set_from_file(std::string key, SettingValue value) {
  // The key must be copied into the set before the next line moves it away; in the other order the
  // set would receive a moved-from string.
  file_keys_.insert(key);
  values_.insert_or_assign(std::move(key), std::move(value));
}

bool Settings::from_file(std::string_view key) const {
  return file_keys_.find(key) != file_keys_.end();
}

void Settings::erase(std::string_view key) {
  // Looks up first and erases by iterator, since map::erase takes a string_view key directly only
  // from C++23 on. An absent key is left as a no-op.
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
}

// Only an absent key counts as missing. A key stored with no value passes here, and the conversion
// in the caller then throws with "holds no value".
const SettingValue& Settings::lookup_required(std::string_view key) const {
  const SettingValue* v = find(key);
  if (!v) throw SettingsError("required setting " + std::string(key) + " is missing");
  return *v;
}

std::int64_t Settings::required_int(std::string_view key) const {
  return setting_to_int(key, lookup_required(key));
}
double Settings::required_real(std::string_view key) const {
  return setting_to_real(key, lookup_required(key));
}
std::string Settings::required_text(std::string_view key) const {
  return setting_to_text(key, lookup_required(key));
}
MinimapRegion Settings::required_region(std::string_view key) const {
  const SettingValue& v = lookup_required(key);
  // Regions have no conversions: anything but a stored MinimapRegion ends in the error below.
  if (const auto* r = std::get_if<MinimapRegion>(&v)) return *r;
  conversion_error(key, v, "a minimap region");
}

// The fallback serves an absent key only. A key present with no value still goes to setting_to_int
// and throws; int_or_zero is the form that tolerates it.
std::int64_t Settings::int_or(std::string_view key, std::int64_t fallback) const {
  const SettingValue* v = find(key);
  return v ? setting_to_int(key, *v) : fallback;
}
double Settings::real_or(std::string_view key, double fallback) const {
  const SettingValue* v = find(key);
  return v ? setting_to_real(key, *v) : fallback;
}
// Stored empty text comes back as "" and not as nullopt, so callers can tell it from no value.
std::optional<std::string> Settings::text_or_none(std::string_view key) const {
  const SettingValue* v = find(key);
  if (!v || std::holds_alternative<std::monostate>(*v)) return std::nullopt;
  return setting_to_text(key, *v);
}

std::int64_t Settings::int_or_zero(std::string_view key) const {
  const SettingValue* v = find(key);
  // Must come before the conversion, which throws on no value and on text, even empty text.
  // Non-empty text still throws.
  if (!v || is_zero_like(*v)) return 0;
  return setting_to_int(key, *v);
}
// Zero-like covers numbers and flags too: a stored 5 reads as "5" but 0 as "", and true as "True"
// but false as "".
std::string Settings::text_or_empty(std::string_view key) const {
  const SettingValue* v = find(key);
  if (!v || is_zero_like(*v)) return {};
  return setting_to_text(key, *v);
}
// A key present with no value reads as false, not as the fallback. Each alternative has a truth
// value, so this form does not throw SettingsError.
bool Settings::flag(std::string_view key, bool fallback) const {
  const SettingValue* v = find(key);
  return v ? setting_truth(*v) : fallback;
}

bool is_blank_text(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// ---- conversions ----------------------------------------------------------

std::int64_t setting_to_int(std::string_view key, const SettingValue& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    // Checked before the cast, because casting a double outside the int64 range is undefined.
    // 9.0e18 lies just under 2^63 (about 9.22e18), and NaN needs isfinite since it would pass the
    // comparison.
    if (!std::isfinite(*d) || std::fabs(*d) > 9.0e18) conversion_error(key, v, "an integer");
    return static_cast<std::int64_t>(std::trunc(*d));
  }
  // No value, text and regions end here; the text "5" is not parsed into a number.
  conversion_error(key, v, "an integer");
}

// Unlike setting_to_int, this passes NaN and infinity through unchanged, and integers beyond 2^53
// may be rounded.
double setting_to_real(std::string_view key, const SettingValue& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  conversion_error(key, v, "a real number");
}

bool setting_truth(const SettingValue& v) {
  // Text is true when non-empty, so "false" and "0" both count as true.
  struct {
    bool operator()(std::monostate) const { return false; }
    bool operator()(bool b) const { return b; }
    bool operator()(std::int64_t i) const { return i != 0; }
    bool operator()(double d) const { return d != 0.0; }
    bool operator()(const std::string& s) const { return !s.empty(); }
    bool operator()(const MinimapRegion&) const { return true; }
  } visitor;
  return std::visit(visitor, v);
}

std::string setting_to_text(std::string_view key, const SettingValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) {
    // The stream's default six digits apply: 3.0 becomes "3" and 0.123456789 becomes "0.123457".
    // number_text keeps ten digits.
    std::ostringstream os;
    os << *d;
    return os.str();
  }
  // Capitalised here, while ValueText prints flags in lower case; the two forms are not
  // interchangeable for a reader that compares text.
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  conversion_error(key, v, "text");
}

// ---- run-time folders -----------------------------------------------------

fs::path _runtime_base_dir() {
#if defined(MMT_PACKAGED)
  return fs::absolute(executable_path()).parent_path();
#else
  // Development build: the folder of this source file, whatever the working folder.
  return fs::absolute(fs::path(MMT_CONFIG_SOURCE_FILE)).parent_path();
#endif
}

fs::path _resolve_out_dir() {
#if defined(MMT_PACKAGED)
  // An installed package cannot write beside its executable (/usr/bin): the
  // anchor cache would never be saved and every start would extract again.
  // There the user's cache folder takes the output folder's place.
  if (!is_portable_folder(_runtime_base_dir())) return user_cache_dir();
#endif
  return _runtime_base_dir() / "out";
}

Settings shipped_settings() { return shipped_settings(_resolve_out_dir()); }

namespace {

// A row's compiled-in value as the record holds it; file names inside the
// output folder become paths there.
SettingValue compiled_in_value(const KeyRow& row, const fs::path& out_dir) {
  // The visitor holds out_dir by reference, so it must not outlive this call.
  struct {
    const fs::path& out;
    SettingValue operator()(std::monostate) const { return std::monostate{}; }
    SettingValue operator()(bool b) const { return b; }
    SettingValue operator()(std::int64_t i) const { return i; }
    SettingValue operator()(double d) const { return d; }
    // The explicit std::string matters: a bare const char* may convert to the variant's bool
    // alternative instead.
    SettingValue operator()(const char* t) const { return std::string(t); }
    // The record has no path type, so paths are kept as UTF-8 text. With the output folder /a/out,
    // the file x.png is stored as "/a/out/x.png".
    SettingValue operator()(OutFile f) const { return utf8_text(out / f.name); }
    SettingValue operator()(const MinimapRegion& r) const { return r; }
  } visitor{out_dir};
  return std::visit(visitor, row.value);
}

}  // namespace

Settings shipped_settings(const fs::path& out_dir) {
  Settings s;
  // _BASE and _OUT have no table row, so known_setting_keys and effective_settings_text do not
  // list them. _BASE is the parent of whatever output folder was passed in, which need not be
  // _runtime_base_dir().
  s.set("_BASE", utf8_text(out_dir.parent_path()));
  s.set("_OUT", utf8_text(out_dir));
  // Rows outside the record are skipped, so contains() is false for them until something sets the
  // key. set leaves no key marked as coming from the settings file.
  for (const auto& row : settings_detail::key_table())
    if (row.in_record) s.set(row.key, compiled_in_value(row, out_dir));
  return s;
}

std::optional<SettingSpec> setting_spec(std::string_view key) {
  const KeyRow* spec = find_spec(key);
  if (!spec) return std::nullopt;
  // Empty choices mean that the key has no fixed set of values. The string_views point at
  // literals, so the result can be kept for as long as needed.
  SettingSpec out{spec->kind, spec->nullable, spec->range, {}};
  // Text keys that name one of a few forms.
  if (key == "SIFT_POSE_MODEL") out.choices = {"similarity", "affine", "homography"};
  if (key == "SIFT_VIEW_MODE") out.choices = {"north-up", "heading-up"};
  if (key == "SIFT_UI_LANGUAGE") out.choices = {"zh", "en"};
  return out;
}

const char* setting_kind_name(SettingKind kind) {
  switch (kind) {
    case SettingKind::Integer:
      return "a number (integer)";
    case SettingKind::Real:
      return "a number";
    case SettingKind::Flag:
      return "true or false (or a number)";
    case SettingKind::Text:
      return "a string";
    case SettingKind::Path:
      return "a string (file path)";
    case SettingKind::Region:
      return R"(an object {"top", "left", "width", "height"} of integers)";
  }
  // Reached only by a value outside the enum. With no default case, compilers can warn when a new
  // kind lacks a name.
  return "?";
}

std::vector<const char*> known_setting_keys() {
  std::vector<const char*> keys;
  for (const auto& spec : settings_detail::key_table()) keys.push_back(spec.key);
  return keys;
}

namespace {

std::string number_text(double v) {
  std::ostringstream os;
  // Ten digits print 1048576 and 2147483647 in full, where the default six would give 1.04858e+06
  // for the first; 1.0 / 3.0 prints as 0.3333333333.
  os << std::setprecision(10) << v;
  return os.str();
}

// A value as the settings reference and the effective settings print it,
// whether compiled in (Shipped) or in the record (SettingValue).
struct ValueText {
  std::string operator()(std::monostate) const { return "no value"; }
  std::string operator()(bool b) const { return b ? "true" : "false"; }
  std::string operator()(std::int64_t i) const { return std::to_string(i); }
  std::string operator()(double d) const { return number_text(d); }
  std::string operator()(const char* t) const { return "\"" + std::string(t) + "\""; }
  std::string operator()(const std::string& t) const { return "\"" + t + "\""; }
  // Shown relative to the output folder, so the reference reads the same on every machine. The
  // effective settings show the full path instead, as compiled_in_value has already turned it into
  // text.
  std::string operator()(OutFile f) const { return "out/" + std::string(f.name); }
  std::string operator()(const MinimapRegion& r) const {
    return "top " + std::to_string(r.top) + ", left " + std::to_string(r.left) + ", " +
           std::to_string(r.width) + " x " + std::to_string(r.height);
  }
};

std::string value_text(const settings_detail::Shipped& v) { return std::visit(ValueText{}, v); }

std::string range_text(const KeyRow& row) {
  // The range {64, 1048576, zero_ok} prints as "64 to 1048576, or 0"; a row without a range gives
  // an empty cell.
  if (!row.range) return "";
  std::string t = number_text(row.range->lo) + " to " + number_text(row.range->hi);
  return row.range->zero_ok ? t + ", or 0" : t;
}

}  // namespace

namespace {

// The value a reader gets: the record's, else the table's compiled-in one.
SettingValue value_or_compiled_in(const Settings& s, std::string_view key) {
  // A key stored with no value counts as found, so the table's default does not replace it. The
  // result is a copy, independent of later changes to the record.
  if (const SettingValue* v = s.find(key)) return *v;
  const KeyRow* row = find_spec(key);
  if (!row) throw std::logic_error("no setting named " + std::string(key));
  // Without _OUT in the record the folder is empty, and a default naming an output file stays a
  // bare file name.
  return compiled_in_value(*row, path_from_utf8(s.text_or_empty("_OUT")));
}

}  // namespace

std::int64_t setting_int(const Settings& s, std::string_view key) {
  const SettingValue v = value_or_compiled_in(s, key);
  // No value is caught here because setting_to_int would throw on it; text and regions still throw
  // SettingsError.
  return std::holds_alternative<std::monostate>(v) ? 0 : setting_to_int(key, v);
}

double setting_real(const Settings& s, std::string_view key) {
  const SettingValue v = value_or_compiled_in(s, key);
  return std::holds_alternative<std::monostate>(v) ? 0.0 : setting_to_real(key, v);
}

bool setting_flag(const Settings& s, std::string_view key) {
  // Needs no test for no value, which setting_truth already reads as false.
  return setting_truth(value_or_compiled_in(s, key));
}

std::string setting_text(const Settings& s, std::string_view key) {
  const SettingValue v = value_or_compiled_in(s, key);
  return std::holds_alternative<std::monostate>(v) ? std::string() : setting_to_text(key, v);
}

std::string effective_settings_text(const Settings& s) {
  std::ostringstream os;
  os << "# settings file: "
     << (s.source_file() ? utf8_text(*s.source_file()) : std::string("none (built-in values only)"))
     << "\n";
  // Walks the table and not the record, so a key that is only in the record is not printed, while
  // a row kept out of the record shows its compiled-in value.
  for (const auto& row : settings_detail::key_table()) {
    os << row.key << " = " << std::visit(ValueText{}, value_or_compiled_in(s, row.key)) << "  ("
       << (s.from_file(row.key) ? "settings file" : "built in") << ")\n";
  }
  return os.str();
}

std::string settings_reference_markdown() {
  // Sets the order of the sections. A row whose group is not listed here is left out of the
  // reference without an error, so a new group must be added to this list as well.
  static const char* groups[] = {"start",          "maps",      "anchors", "minimap",  "matching",
                                 "relocalisation", "occlusion", "probe",   "template", "look",
                                 "tracking",       "view",      "hotkeys", "logs",     "feed"};
  std::string out = "| Key | Unit | Default | Range | Meaning |\n|---|---|---|---|---|\n";
  for (const char* group : groups) {
    out += "| **" + std::string(group) + "** | | | | |\n";
    for (const KeyRow& row : settings_detail::key_table()) {
      // Wrapped in string_view to compare characters; comparing the two const char* would compare
      // addresses.
      if (std::string_view(row.group) != group) continue;
      // A compiled-in true outside the record prints as "not set (reads true)".
      const std::string value =
          row.in_record ? value_text(row.value) : "not set (reads " + value_text(row.value) + ")";
      // The cells are joined without escaping, so a unit, text value or meaning containing "|"
      // would split its row into extra columns.
      out += "| `" + std::string(row.key) + "` | " + row.unit + " | " + value + " | " +
             range_text(row) + " | " + row.meaning + " |\n";
    }
  }
  return out;
}

}  // namespace mmt
