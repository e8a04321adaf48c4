#!/usr/bin/env bash
# End-to-end speed of one decode run: a synthetic ASC log to its .ld and .ldx through
# quon-decode, from a Release build.
#
#   bench/e2e.sh [SIZE_MB] [RUNS]     (defaults: 1024 MB, 3 runs; QUON_BUILD_DIR picks the build)
#
# Reports, for each run and the best one: wall time, MB/s of log, M frames/s and peak RSS
# (/usr/bin/time -v), with the core count. The log and its DBC come from gen-asc and are kept in
# bench/data (not in git) for later runs; the page cache is warmed before timing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size_mb=${1:-1024}
runs=${2:-3}
build=${QUON_BUILD_DIR:-$root/build/release}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUON_BUILD_GUI=OFF -DQUON_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target quon-decode gen-asc -- -j4 >/dev/null

data=$root/bench/data
mkdir -p "$data"
log=$data/e2e-${size_mb}MB.asc
dbc=$data/e2e.dbc
if [[ ! -f $log || ! -f $dbc ]]; then
  echo "generating $log ..." >&2
  "$build/bench/gen-asc" "$size_mb" "$log" "$dbc"
fi
log_bytes=$(stat -c %s "$log")
# Data frames: lines with the Rx word (junk lines of the generator rarely carry one).
frames=$(LC_ALL=C grep -c ' Rx ' "$log" || true)
cat "$log" >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
best_wall=
best_rss=
printf 'nproc %s, log %s bytes, %s frames\n' "$(nproc)" "$log_bytes" "$frames"
for ((i = 1; i <= runs; i++)); do
  rm -f "$out"/*.ld "$out"/*.ldx
  /usr/bin/time -v -o "$out/time.txt" "$build/tools/quon-decode" "$dbc" "$out" "$log" >/dev/null 2>"$out/stderr.txt" ||
    { echo "quon-decode failed:"; tail -n 3 "$out/stderr.txt"; exit 1; }
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (k = 1; k <= n; k++) s = s * 60 + t[k]; print s }' "$out/time.txt")
  rss_kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$out/time.txt")
  ld_bytes=$(stat -c %s "$out"/*.ld)
  awk -v w="$wall" -v b="$log_bytes" -v f="$frames" -v r="$rss_kb" -v l="$ld_bytes" -v i="$i" 'BEGIN {
    printf "run %d: %.3f s, %.0f MB/s, %.1f M frames/s, peak RSS %.0f MB, .ld %.0f MB\n",
      i, w, b / 1e6 / w, f / 1e6 / w, r / 1024, l / 1e6 }'
  if [[ -z $best_wall ]] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
    best_wall=$wall
    best_rss=$rss_kb
  fi
done
awk -v w="$best_wall" -v b="$log_bytes" -v f="$frames" -v r="$best_rss" -v n="$(nproc)" 'BEGIN {
  printf "best: %.3f s, %.0f MB/s, %.1f M frames/s, peak RSS %.0f MB (frames in memory %.0f MB), nproc %d\n",
    w, b / 1e6 / w, f / 1e6 / w, r / 1024, f * 24 / 1048576, n }'
