#!/usr/bin/env bash
# Installs the Debian package into a brand-new Debian 12 (debootstrap, no
# build tools) and starts `minimap-tracker --no-pick` there under Xvfb twice
# on the installed sample: the first start extracts and caches the anchors in
# the user's cache folder, the second reads them from the cache.
#   test-package.sh PACKAGE.deb [ROOT_FOLDER]    (as root; needs the network)
set -euo pipefail
deb=$(realpath "$1")
root=${2:-/tmp/minimap-tracker-deb12}
if [ ! -x "$root/usr/bin/apt-get" ]; then
  command -v debootstrap >/dev/null || apt-get install -y -q --no-install-recommends debootstrap
  debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian
fi
cp "$deb" "$root/tmp/package.deb"
mountpoint -q "$root/proc" || mount -t proc proc "$root/proc"
trap 'umount "$root/proc" 2>/dev/null || true' EXIT
chroot "$root" bash -c 'export DEBIAN_FRONTEND=noninteractive; apt-get update -q >/dev/null &&
  apt-get install -y -q --no-install-recommends /tmp/package.deb xvfb xauth >/dev/null'
run() {
  chroot "$root" bash -c 'rm -f /tmp/.X*-lock; cd /root; HOME=/root timeout 40 xvfb-run -a \
    -s "-screen 0 1920x1080x24 -noreset" minimap-tracker --no-pick 2>&1' || true
}
rm -rf "$root/root/.cache/minimap-tracker"  # a first start: nothing cached yet
echo "== first start"
first=$(run); grep -v -e XDG_RUNTIME -e 跟踪线程异常 <<<"$first" || true
echo "== second start"
second=$(run); grep -v -e XDG_RUNTIME -e 跟踪线程异常 <<<"$second" || true
if grep -q "锚点已保存: /root/.cache/minimap-tracker/" <<<"$first" &&
  grep -q "已载入锚点缓存: /root/.cache/minimap-tracker/" <<<"$second"; then
  echo "test-package: the installed tracker starts on the sample maps and caches its anchors"
else
  echo "test-package: FAILED" >&2
  exit 1
fi
