# Sourced: start_xvfb starts a private Xvfb on a free display, exports
# DISPLAY, and adds its pid to the caller's `pids` array (killed on exit).
start_xvfb() {
  local n=$((90 + $$ % 100))
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  # -noreset: Xvfb would otherwise reset whenever its last client disconnects.
  Xvfb ":$n" -screen 0 1920x1080x24 -noreset -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=":$n"
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
}
