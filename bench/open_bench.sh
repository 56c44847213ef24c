#!/bin/bash
# Time from the open request to the totals line for an archive of about
# 100,000 entries, opened from the command line in the running window under a
# virtual X server; `unzip -l` on the same archive beside it.
# Usage: bench/open_bench.sh [path/to/kestrova] [archive.zip]
# The program reports the figure itself: KV_REPORT_OPEN=1 prints
# "kestrova-open-ms N rows R longest-stall-ms S" once the totals line shows
# (S: the longest stretch the window went without processing its events),
# then closes the window.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$(realpath "${1:-$here/../build/bin/kestrova}")
arc=${2:-/tmp/kv-list-bench/many.zip}
if [ ! -f "$arc" ]; then
    arc=/tmp/many.zip
    if [ ! -f "$arc" ]; then
        (cd /tmp/perfbase/corpus/many-small && zip -q -r -1 /tmp/many.zip .)
    fi
fi
if [ -z "${KV_OPEN_INNER:-}" ]; then
    exec env KV_OPEN_INNER=1 xvfb-run -a "$0" "$exe" "$arc"
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/config/Selvane"
# A default view is stored, so no screen-format chooser waits for an answer.
printf '[Regisztracios%%20adatok]\nView=1\n' > "$home/config/Selvane/Kestrova.ini"
echo "archive: $arc ($(unzip -l "$arc" | tail -1 | awk '{print $2}') entries)"
for i in 1 2 3; do
    line=$(XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" KV_REPORT_OPEN=1 \
           timeout 120 "$exe" "$arc" 2>/dev/null | sed -n 's/^kestrova-open-ms //p')
    t0=$(date +%s%N)
    unzip -l "$arc" > /dev/null
    t1=$(date +%s%N)
    echo "run $i: totals line after ${line%% *} ms (${line#* }); unzip -l $(( (t1 - t0) / 1000000 )) ms"
done
