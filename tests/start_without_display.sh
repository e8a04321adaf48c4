#!/bin/sh
# Quon started where no display can be used must exit non-zero with a plain message. It reads
# no arguments, so none of Qt's own options (such as -platform) lets it start elsewhere.
quon="$1"
for args in "" "-platform offscreen"; do
  # shellcheck disable=SC2086 # the options are meant to split
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb timeout 60 "$quon" $args 2>&1)
  status=$?
  printf '%s\n' "$out"
  [ "$status" -ne 0 ] || { echo "exit status was 0 (arguments: $args)"; exit 1; }
  [ "$status" -lt 124 ] || { echo "exit status was $status (arguments: $args)"; exit 1; }
  printf '%s\n' "$out" | grep -q "^quon: cannot start the user interface: no usable display" || {
    echo "the message is missing (arguments: $args)"; exit 1; }
done
