#pragma once

// The settings table's rows, for the settings unit alone (config.cpp reads
// them; everything else asks config.h).

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/settings/config.h"

namespace mmt::settings_detail {

// A path value compiled in as a file name inside the output folder.
struct OutFile {
  const char* name;
};

using Shipped =
    std::variant<std::monostate, bool, std::int64_t, double, const char*, OutFile, MinimapRegion>;

struct KeyRow {
  const char* key;
  const char* group;  // what it belongs to, for the reference
  SettingKind kind;
  const char* unit;  // "" when it has none
  Shipped value;     // compiled-in; std::monostate is "no value"
  bool in_record;    // false: known to readers but not in the compiled-in record
  bool nullable;     // a settings file may give it "no value" (null)
  std::optional<SettingSpec::Range> range;  // numeric keys
  const char* meaning;
};

const std::vector<KeyRow>& key_table();

}  // namespace mmt::settings_detail
