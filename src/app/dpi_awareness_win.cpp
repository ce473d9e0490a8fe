#include <windows.h>

#include "app/dpi_awareness.h"

namespace mmt {

// SetProcessDpiAwareness(2) of shcore (Windows 8.1 and later), looked up at
// run time so that the program still starts where shcore is missing; only
// then SetProcessDPIAware of user32. Return codes are not examined.
void _win32_set_per_monitor_dpi_aware() {
  using SetAwareness = HRESULT(WINAPI*)(int);
  if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
    if (auto fn = reinterpret_cast<SetAwareness>(
            reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")))) {
      fn(2);  // PROCESS_PER_MONITOR_DPI_AWARE
      return;
    }
  }
  using SetAware = BOOL(WINAPI*)();
  if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
    if (auto fn = reinterpret_cast<SetAware>(
            reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDPIAware"))))
      fn();
  }
}

}  // namespace mmt
