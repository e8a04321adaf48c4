#!/bin/sh
# Quon started where the main window cannot be drawn (no usable graphics backend) must exit
# non-zero with a plain message, not abort.
quon="$1"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=rhi \
  QSG_RHI_BACKEND=d3d11 timeout 60 "$quon" 2>&1)
status=$?
printf '%s\n' "$out"
[ "$status" -ne 0 ] || { echo "exit status was 0"; exit 1; }
[ "$status" -lt 124 ] || { echo "exit status was $status (timeout or signal)"; exit 1; }
printf '%s\n' "$out" | grep -q "^quon: cannot show the main window: " || {
  echo "the message is missing"; exit 1; }
