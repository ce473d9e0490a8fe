// What the processor can run, for the kernels built for more than the
// baseline instruction set (their files test this before calling them).
#pragma once

namespace mmt {

// AVX2 instructions may run (x86-64 builds by GCC or Clang; false elsewhere).
bool cpu_has_avx2();

}  // namespace mmt
