# Sourced by the Windows scripts: where the MinGW SDK, the Windows build and
# the portable zip live. The SDK folder's name carries the versions it was
# built from, so a change of any of them builds a new SDK beside the old one
# instead of mixing the two.
MMT_WINDOWS_SDK_KEY="opencv4.6.0-qt6.4.2-zip1.7.3-gtest1.12.1-png1.6.39-jpeg2.1.5-gcc12-r1"
: "${MMT_WINDOWS_SDK:=${XDG_CACHE_HOME:-$HOME/.cache}/minimap-tracker/mingw-sdk-$MMT_WINDOWS_SDK_KEY}"
export MMT_WINDOWS_SDK
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SDK="$MMT_WINDOWS_SDK"
BUILD="$ROOT/build-windows"
ZIP="$BUILD/minimap-tracker-windows-x64.zip"
# Where the DLLs the programs import come from: the SDK's, Qt's and the
# compiler's run-time. Anything else they import is part of Windows.
DLL_DIRS=("$SDK/bin" "$SDK/qt/bin" /usr/lib/gcc/x86_64-w64-mingw32/12-posix /usr/x86_64-w64-mingw32/lib)
