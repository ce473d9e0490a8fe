#pragma once

namespace mmt {

// Makes the process per-monitor DPI aware where the platform allows it, so
// that window geometries, pointer positions and screen capture share one
// pixel grid. Does nothing elsewhere; failures are silent.
void _win32_set_per_monitor_dpi_aware();

}  // namespace mmt
