#!/usr/bin/env bash
# scripts/install into a temporary home: the program, its menu entry and icon, the service unit
# with the run folder's paths; a second install keeps the user's data/ and bin/ and replaces a
# planted link instead of writing through it; --remove takes away what it wrote and keeps the
# data. Usage: install_test.sh <project folder> <build folder>
set -euo pipefail
project=$(realpath "$1")
program=$(realpath "$2")/xq_mv
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_line() { # file line
  grep -qxF -- "$2" "$1" || { cat "$1" >&2; fail "$1 has no line: $2"; }
}

# A home with a blank and Chinese in its path; the build folder holds the program (a link to
# the real one) and the settings a user made there.
export HOME="$work/家 目录"
mkdir -p "$HOME"
unset XDG_DATA_HOME XDG_CONFIG_HOME
build="$work/build"
mkdir -p "$build/data"
ln -s "$program" "$build/xq_mv"
printf 'settings of the build\r\n' >"$build/data/liebian.ini"
export XQ_BUILD_DIR="$build"
install="$project/scripts/install"

# First install, into the default folder.
"$install" >"$work/out" || { cat "$work/out" >&2; fail "install failed"; }
run="$HOME/xq_mv"
entry="$HOME/.local/share/applications/xq_mv.desktop"
icon="$HOME/.local/share/icons/hicolor/scalable/apps/xq_mv.svg"
unit="$HOME/.config/systemd/user/xq_mv.service"
[ -f "$run/xq_mv" ] && [ ! -L "$run/xq_mv" ] && [ -x "$run/xq_mv" ] || fail "no program in $run"
cmp -s "$run/xq_mv" "$program" || fail "the installed program differs from the built one"
"$run/xq_mv" --version >/dev/null || fail "the installed program does not start"
cmp -s "$run/data/liebian.ini" "$build/data/liebian.ini" || fail "the build's settings did not come along"
cmp -s "$icon" "$project/packaging/xq_mv.svg" || fail "no icon"
expect_line "$entry" "[Desktop Entry]"
expect_line "$entry" "Type=Application"
expect_line "$entry" "Name=星屿剪辑"
expect_line "$entry" "Exec=\"$run/xq_mv\""
expect_line "$entry" "Path=$run"
expect_line "$entry" "Icon=$icon"
expect_line "$unit" "WorkingDirectory=$run"
expect_line "$unit" "ExecStart=\"$run/xq_mv\" --headless"
if grep -v '^[[:space:]]*[#;]' "$unit" | grep -qF '%h/xq_mv'; then
  fail "the unit still names %h/xq_mv"
fi
# Every other line is the packaged unit's.
diff <(grep -v -e '^WorkingDirectory=' -e '^ExecStart=' -e '^# Written by scripts/install' "$unit") \
  <(grep -v -e '^WorkingDirectory=' -e '^ExecStart=' "$project/packaging/xq_mv.service") >&2 \
  || fail "the unit differs from packaging/xq_mv.service beyond its paths"

# The user's data, and a link planted where the menu entry goes.
printf 'my settings\r\n' >"$run/data/liebian.ini"
printf 'my record' >"$run/data/record.db"
mkdir -p "$run/bin"
printf 'my encoder' >"$run/bin/ffmpeg"
printf 'outside' >"$work/outside"
rm "$entry"
ln -s "$work/outside" "$entry"
printf 'newer settings of the build\r\n' >"$build/data/liebian.ini"
"$install" >"$work/out" || { cat "$work/out" >&2; fail "second install failed"; }
[ "$(cat "$run/data/liebian.ini")" = $'my settings\r' ] || fail "the user's settings were replaced"
[ "$(cat "$run/data/record.db")" = "my record" ] || fail "the user's record was replaced"
[ "$(cat "$run/bin/ffmpeg")" = "my encoder" ] || fail "the user's bin was replaced"
[ "$(cat "$work/outside")" = outside ] || fail "the install wrote through a planted link"
[ -f "$entry" ] && [ ! -L "$entry" ] || fail "the planted link was not replaced by the entry"
cmp -s "$run/xq_mv" "$program" || fail "the second install left another program"

# Another folder, with the base directories set.
export XDG_DATA_HOME="$work/data home" XDG_CONFIG_HOME="$work/config home"
other="$work/其他 folder%"
"$install" "$other" >"$work/out" || { cat "$work/out" >&2; fail "install into another folder failed"; }
expect_line "$XDG_DATA_HOME/applications/xq_mv.desktop" "Exec=\"$work/其他 folder%%/xq_mv\""
expect_line "$XDG_CONFIG_HOME/systemd/user/xq_mv.service" "WorkingDirectory=$work/其他 folder%%"
expect_line "$XDG_CONFIG_HOME/systemd/user/xq_mv.service" "ExecStart=\"$work/其他 folder%%/xq_mv\" --headless"
if command -v systemd-analyze >/dev/null 2>&1; then
  # The unit as systemd reads it (only its syntax: the user manager is not asked).
  systemd-analyze verify "$XDG_CONFIG_HOME/systemd/user/xq_mv.service" >"$work/verify" 2>&1 || true
  if grep -qE 'xq_mv\.service:[0-9]+:' "$work/verify"; then
    cat "$work/verify" >&2
    fail "systemd does not read the unit"
  fi
fi

# Removal keeps the data.
"$install" --remove "$other" >"$work/out" || { cat "$work/out" >&2; fail "remove failed"; }
[ ! -e "$other/xq_mv" ] && [ ! -e "$XDG_DATA_HOME/applications/xq_mv.desktop" ] \
  && [ ! -e "$XDG_DATA_HOME/icons/hicolor/scalable/apps/xq_mv.svg" ] \
  && [ ! -e "$XDG_CONFIG_HOME/systemd/user/xq_mv.service" ] || fail "remove left files behind"
[ -f "$other/data/liebian.ini" ] || fail "remove took the data"
unset XDG_DATA_HOME XDG_CONFIG_HOME
"$install" --remove >"$work/out" || { cat "$work/out" >&2; fail "remove failed"; }
for gone in "$run/xq_mv" "$entry" "$icon" "$unit"; do
  [ ! -e "$gone" ] && [ ! -L "$gone" ] || fail "remove left $gone"
done
[ "$(cat "$run/data/record.db")" = "my record" ] && [ "$(cat "$run/bin/ffmpeg")" = "my encoder" ] \
  || fail "remove took the user's data"
[ "$(cat "$work/outside")" = outside ] || fail "remove touched what a link led to"
# Nothing half-written is left anywhere.
if find "$work" -name '.xq_mv-install.*' | grep -q .; then
  fail "temporary files left"
fi
echo "install test passed"
