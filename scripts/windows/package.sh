#!/usr/bin/env bash
# Makes the portable Windows zip from build-windows/ (scripts/windows/build.sh):
# the programs, every DLL they load (found by reading their import tables, so
# nothing is guessed), Qt's platform and style plugins, the sample maps with
# settings that point at them, and a short text on first use. The run-time
# folders of a portable copy sit beside the executable: out/ holds the
# settings, the maps and the anchor cache.
#   bash scripts/windows/package.sh        -> build-windows/minimap-tracker-windows-x64.zip
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/sdk-env.sh"
STAGE="$BUILD/stage/minimap-tracker"
OBJDUMP=x86_64-w64-mingw32-objdump

[ -x "$BUILD/bin/minimap-tracker.exe" ] || {
  echo "package: no $BUILD/bin/minimap-tracker.exe (run scripts/windows/build.sh)" >&2
  exit 1
}

find_dll() {
  local d
  for d in "${DLL_DIRS[@]}"; do
    # Import tables name DLLs case-blind.
    local hit
    hit=$(find "$d" -maxdepth 1 -iname "$1" -print -quit 2>/dev/null)
    [ -n "$hit" ] && { echo "$hit"; return 0; }
  done
  return 1
}

# copy_with_dlls FILE DEST_DIR: FILE, then every DLL it needs, recursively,
# into the stage's top folder (where Windows looks first).
declare -A copied=()
copy_with_dlls() {
  local file="$1" dest="$2"
  install -m 0755 "$file" "$dest/"
  local dll
  for dll in $($OBJDUMP -p "$file" | sed -n 's/^\s*DLL Name: //p'); do
    local key=${dll,,}
    [ -n "${copied[$key]:-}" ] && continue
    local found
    found=$(find_dll "$dll") || continue
    copied[$key]=1
    copy_with_dlls "$found" "$STAGE"
  done
}

rm -rf "$BUILD/stage" "$ZIP"
mkdir -p "$STAGE/out/maps" "$STAGE/platforms" "$STAGE/styles"
for exe in minimap-tracker minimap-replay minimap-anchors minimap-sample-data; do
  copy_with_dlls "$BUILD/bin/$exe.exe" "$STAGE"
done
copy_with_dlls "$SDK/qt/plugins/platforms/qwindows.dll" "$STAGE/platforms"
if [ -e "$SDK/qt/plugins/styles/qwindowsvistastyle.dll" ]; then
  copy_with_dlls "$SDK/qt/plugins/styles/qwindowsvistastyle.dll" "$STAGE/styles"
fi

# The sample maps, derived by the Linux build's tool when there is one (the
# same code), else by the Windows one under Wine.
if [ -x "$ROOT/build/bin/minimap-sample-data" ]; then
  "$ROOT/build/bin/minimap-sample-data" "$STAGE/out/maps" --size 2048x1536 >/dev/null
else
  WINEDEBUG=-all wine "$STAGE/minimap-sample-data.exe" "$STAGE/out/maps" --size 2048x1536 >/dev/null
fi
# Only the two maps: the tool's own settings name paths of this machine.
find "$STAGE/out/maps" -mindepth 1 ! -name logic.png ! -name display.png -exec rm -rf {} +
cp "$ROOT/packaging/settings.json" "$STAGE/out/settings.json"
cp "$ROOT/data/README.md" "$STAGE/out/maps/LICENSE-sample-maps.md"
cp "$HERE/first-use.txt" "$STAGE/README.txt"
sed -i 's/$/\r/' "$STAGE/README.txt"  # Notepad-friendly line ends

(cd "$BUILD/stage" && zip -qr9 "$ZIP.part" minimap-tracker)
mv "$ZIP.part" "$ZIP"
echo "package: $(du -h "$ZIP" | cut -f1) $ZIP ($(ls "$STAGE"/*.dll | wc -l) DLLs beside the programs)"
