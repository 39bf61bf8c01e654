#!/usr/bin/env bash
# Two refills of the demo, each followed by a run of the program without windows, make six
# videos: every refill's clips are new bytes, so none is set aside as "重复素材".
# Usage: demo_test.sh <project folder> <build folder>
set -euo pipefail
command -v ffmpeg >/dev/null 2>&1 || { echo "no ffmpeg: skipped"; exit 77; }
project=$(realpath "$1")
program=$(realpath "$2")/xq_mv
work=$(mktemp -d)
child=
cleanup() {
  if [ -n "$child" ]; then kill -TERM "$child" 2>/dev/null || true; wait "$child" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/log" ] && tail -n 30 "$work/log" >&2; exit 1; }

run="$work/run"
demo="$work/演示"
mkdir -p "$run" "$work/home"
cp "$program" "$run/xq_mv" # the run folder is the program's own folder
videos() { find "$demo/成品" -maxdepth 1 -name '*.mp4' | wc -l; }
set_aside() { find "$demo/素材" -mindepth 2 -name '*.mp4' 2>/dev/null | wc -l; }

# One refill and a run that makes its videos; the run is stopped (SIGTERM, as a service
# stop) once they are there.
refill_and_run() { # videos expected after the run
  XQ_BUILD_DIR="$run" XQ_DEMO_SECONDS=1 "$project/scripts/demo" "$demo" >/dev/null
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XQ_MV_WAIT_FOR_RUN_LOCK \
    HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
    XQ_MV_TIME_SCALE=0.05 "$run/xq_mv" --fission >"$work/log" 2>&1 &
  child=$!
  for _ in $(seq 1 1200); do
    if [ "$(videos)" -ge "$1" ] || [ "$(set_aside)" -gt 0 ] || ! kill -0 "$child" 2>/dev/null; then
      break
    fi
    sleep 0.25
  done
  kill -TERM "$child" 2>/dev/null || true
  local status=0
  wait "$child" || status=$?
  child=
  [ "$status" -eq 0 ] || fail "the run ended with status $status"
  [ "$(set_aside)" -eq 0 ] || fail "clips were set aside: $(find "$demo/素材" -mindepth 2 -name '*.mp4')"
  [ "$(videos)" -eq "$1" ] || fail "$(videos) videos instead of $1"
}
refill_and_run 3
refill_and_run 6
echo "demo test passed: $(videos) videos"
