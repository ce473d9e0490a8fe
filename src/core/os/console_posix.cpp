#include "core/os/console.h"

namespace mmt {

void prepare_console_output() {}

}  // namespace mmt
