#!/bin/bash
# Time from process start to the main window shown, five runs under a virtual
# X server, no web page loaded. Usage: bench/startup.sh [path/to/kestrova]
# The program reports the figure itself (KV_REPORT_STARTUP=1 prints
# "kestrova-startup-ms N" once the window is shown, then closes it); the
# wall-clock time of each whole run is printed beside it.
set -euo pipefail
exe=${1:-$(dirname "$0")/../build/bin/kestrova}
exe=$(realpath "$exe")
if [ -z "${KV_STARTUP_INNER:-}" ]; then
    exec env KV_STARTUP_INNER=1 xvfb-run -a "$0" "$exe"
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/config/Selvane"
# A default view is stored, so no screen-format chooser waits for an answer.
printf '[Regisztracios%%20adatok]\nView=1\n' > "$home/config/Selvane/Kestrova.ini"
for i in 1 2 3 4 5; do
    t0=$(date +%s%N)
    ms=$(XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" KV_REPORT_STARTUP=1 "$exe" 2>/dev/null |
         sed -n 's/^kestrova-startup-ms //p')
    t1=$(date +%s%N)
    echo "run $i: window shown after ${ms} ms (whole run $(( (t1 - t0) / 1000000 )) ms)"
done
