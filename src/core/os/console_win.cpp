/*
 * Switches the console's output code page to UTF-8, ignoring failure.
 */
#include <windows.h>

#include "core/os/console.h"

namespace mmt {

void prepare_console_output() { SetConsoleOutputCP(CP_UTF8); }

}  // namespace mmt
