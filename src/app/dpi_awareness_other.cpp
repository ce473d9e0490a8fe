#include "app/dpi_awareness.h"

namespace mmt {

// X11 has one pixel grid for windows, pointer and capture already.
void _win32_set_per_monitor_dpi_aware() {}

}  // namespace mmt
