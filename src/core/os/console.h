#pragma once

namespace mmt {

// Makes the console show the program's UTF-8 output as text: Windows
// consoles start in the system's OEM code page, where Chinese messages
// would come out garbled. Nothing to do elsewhere.
void prepare_console_output();

}  // namespace mmt
