#!/bin/sh
# Pictures of the window to look at, taken on a virtual X screen with
# openbox as the window manager:
#   - from the archive pane tests (KV_SHOT_DIR): the pane, the extract
#     dialog, the overwrite prompt, the result box, a cut archive, a failed
#     extraction, a file that is no archive, the Hungarian pane, the dark
#     skins with the file pane filled and their extract dialogs;
#   - from the create and add tests: the add dialog creating and adding, in
#     English and Hungarian, the replace prompt and the result box, and the
#     add dialog under the dark skins, at its smallest and with long paths;
#   - from the cabinet pane test: a cabinet open in the archive pane;
#   - of the whole screen with the real program: the maximised window and
#     the window at QT_SCALE_FACTOR=2, each with an archive open.
#
# Usage: tests/app/screenshots.sh BUILD_DIR OUTPUT_DIR
# Needs xvfb-run, openbox, zip and ImageMagick's import.
set -eu

if [ "${KV_SHOTS_INSIDE:-}" != 1 ]; then
    [ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR OUTPUT_DIR" >&2; exit 2; }
    build=$(cd "$1" && pwd)
    mkdir -p "$2"
    out=$(cd "$2" && pwd)
    for part in tests maximised scale2; do
        KV_SHOTS_INSIDE=1 xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$build" "$out" "$part"
    done
    ls "$out"
    exit 0
fi

build=$1
out=$2
part=$3
work=$(mktemp -d)
trap 'kill $wm 2>/dev/null; rm -rf "$work"' EXIT
unset QT_QPA_PLATFORM
openbox >/dev/null 2>&1 &
wm=$!
sleep 1
mkdir -p "$work/run"
chmod 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"

case $part in
tests)
    KV_SHOT_DIR="$out" "$build/bin/kv_archive_pane_tests" screenshots screenshotsOfStates | grep -E "^(PASS|FAIL|SKIP)|Totals"
    KV_SHOT_DIR="$out" "$build/bin/kv_add_command_tests" screenshots screenshotsOfLooks | grep -E "^(PASS|FAIL|SKIP)|Totals"
    KV_SHOT_DIR="$out" "$build/bin/kv_cab_pane_tests" opensAndListsEntriesAndFolders | grep -E "^(PASS|FAIL|SKIP)|Totals"
    ;;
maximised | scale2)
    mkdir -p "$work/src/docs/sub" "$work/src/img" "$work/arc" "$work/config/Selvane"
    echo root > "$work/src/root.txt"
    head -c 1000 /dev/zero | tr '\0' a > "$work/src/docs/a.txt"
    echo "# b" > "$work/src/docs/b.md"
    head -c 20000 /dev/zero | tr '\0' c > "$work/src/docs/sub/c.txt"
    printf '\211PNG picture' > "$work/src/img/p.png"
    (cd "$work/src" && zip -q -r ../arc/sample.zip root.txt docs img)
    state=wsNormal
    scale=1
    [ "$part" = maximised ] && state=wsMaximized
    [ "$part" = scale2 ] && scale=2
    printf '[Regisztracios%%20adatok]\nView=1\nstate=%s\n' "$state" > "$work/config/Selvane/Kestrova.ini"
    QT_SCALE_FACTOR=$scale KV_TRACE=1 "$build/bin/kestrova" "$work/arc/sample.zip" > "$work/trace.txt" 2>&1 &
    app=$!
    sleep 4
    import -window root "$out/$part.png"
    grep "kv: geometry" "$work/trace.txt" || true
    kill $app
    wait $app 2>/dev/null || true
    ;;
esac
