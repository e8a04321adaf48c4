#!/bin/sh
# Quon started where no display can be used must exit non-zero with a plain message.
quon="$1"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$quon" 2>&1)
status=$?
printf '%s\n' "$out"
[ "$status" -ne 0 ] || { echo "exit status was 0"; exit 1; }
printf '%s\n' "$out" | grep -q "^quon: cannot start the user interface: no usable display" || {
  echo "the message is missing"; exit 1; }
