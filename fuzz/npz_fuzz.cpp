// libFuzzer target for the anchor cache reader: any byte string must end in
// entries or an NpzError, never a crash, a leak or an unbounded allocation.

#include <cstddef>
#include <cstdint>

#include "core/errors.h"
#include "core/map/npz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto reader = mmt::NpzReader::open_buffer(data, size);
    for (const auto& name : reader.entry_names()) {
      try {
        mmt::NpyArray a = reader.get(name);
        if (a.count() > 0) (void)a.at(a.count() - 1);
      } catch (const mmt::NpzError&) {
      }
    }
  } catch (const mmt::NpzError&) {
  }
  return 0;
}
