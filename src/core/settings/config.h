#pragma once

// The settings record: one keyed table of values that every part of the
// program reads at the point of use, each read with its own form and fallback.
// The record is built once at start (compiled-in values, then an optional
// settings file) and is read-only afterwards, so threads share it freely.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/types.h"

namespace mmt {

// monostate is "no value".
using SettingValue =
    std::variant<std::monostate, bool, std::int64_t, double, std::string, MinimapRegion>;

enum class SettingKind { Integer, Real, Flag, Text, Path, Region };

class Settings {
 public:
  const SettingValue* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  void set(std::string key, SettingValue value);
  // A value the settings file gives (it says so in the effective settings).
  void set_from_file(std::string key, SettingValue value);
  bool from_file(std::string_view key) const;
  void erase(std::string_view key);

  // Read forms. "required" throws SettingsError when the key is missing;
  // conversions throw SettingsError when the stored value cannot become the
  // requested kind (a real read as an integer truncates toward zero).
  std::int64_t required_int(std::string_view key) const;
  double required_real(std::string_view key) const;
  std::string required_text(std::string_view key) const;
  MinimapRegion required_region(std::string_view key) const;

  std::int64_t int_or(std::string_view key, std::int64_t fallback) const;
  double real_or(std::string_view key, double fallback) const;
  // Absent key or no value gives nullopt ("fallback no value").
  std::optional<std::string> text_or_none(std::string_view key) const;

  // "value or 0": absent, no value, 0, false or empty text all read as 0.
  std::int64_t int_or_zero(std::string_view key) const;
  // "value or empty": absent, no value or empty text read as "".
  std::string text_or_empty(std::string_view key) const;
  // "flag": truth of the value; an absent key gives the reader's fallback.
  bool flag(std::string_view key, bool fallback) const;

  const std::map<std::string, SettingValue, std::less<>>& entries() const { return values_; }

  // The settings file applied over the compiled-in values, if any: an input
  // of the run, which nothing the run writes may name.
  const std::optional<std::filesystem::path>& source_file() const { return source_file_; }
  void set_source_file(std::filesystem::path file) { source_file_ = std::move(file); }

 private:
  const SettingValue& lookup_required(std::string_view key) const;
  std::map<std::string, SettingValue, std::less<>> values_;
  std::set<std::string, std::less<>> file_keys_;
  std::optional<std::filesystem::path> source_file_;
};

// True for text that is empty or only white space (such a path counts as unset).
bool is_blank_text(std::string_view text);

// Conversions used by the read forms; exposed for the settings file checks.
std::int64_t setting_to_int(std::string_view key, const SettingValue& v);
double setting_to_real(std::string_view key, const SettingValue& v);
bool setting_truth(const SettingValue& v);
std::string setting_to_text(std::string_view key, const SettingValue& v);

// Reads for the components' option structs, made once at start: the
// record's value, or the settings table's compiled-in value when the record
// lacks the key (the table is the only place a default is written). "No
// value" reads as 0, false or empty text. An unknown key is a program error
// (std::logic_error).
std::int64_t setting_int(const Settings& s, std::string_view key);
double setting_real(const Settings& s, std::string_view key);
bool setting_flag(const Settings& s, std::string_view key);
std::string setting_text(const Settings& s, std::string_view key);

// Base folder: the executable's folder in a packaged build, else the folder
// of this settings unit's source file.
std::filesystem::path _runtime_base_dir();
// Output folder: base folder joined with "out"; neither checked nor created.
std::filesystem::path _resolve_out_dir();

// The compiled-in record with its run-time folders resolved now.
Settings shipped_settings();
Settings shipped_settings(const std::filesystem::path& out_dir);

// What a settings file may give a known key.
struct SettingSpec {
  SettingKind kind;
  bool nullable;  // accepts "no value" (JSON null)
  struct Range {
    double lo, hi;
    bool zero_ok;  // 0 is allowed too (switches the feature off)
  };
  std::optional<Range> range;             // numeric keys
  std::vector<std::string_view> choices;  // text keys with a fixed set of values
};
std::optional<SettingSpec> setting_spec(std::string_view key);
std::vector<const char*> known_setting_keys();
// The settings table as a Markdown table by group (key, unit, default, range,
// meaning): the README's settings reference.
std::string settings_reference_markdown();
// Every setting the program reads, one "KEY = value  (built in | settings
// file)" line each, in the settings table's order: what this run uses.
std::string effective_settings_text(const Settings& s);
// "a number (integer)", "a string (file path)", ... for messages.
const char* setting_kind_name(SettingKind kind);

}  // namespace mmt
