#!/usr/bin/env bash
# The error window and the start-up association check:
#   1. 100,000 error rows reported through the archive pane's error path,
#      then the error window opened on them (lists_window rows): ms to insert
#      all rows, ms from the menu command to the list's first paint;
#   2. the association check of the window's 23 extensions, absent and in
#      place (lists_window check), beside the desktop's own lookup of the
#      same defaults (xdg-mime query default, one call per type).
#   bench/lists_bench.sh      (RUNS, default 3; ROWS, default 100000; medians)
# Targets: insertion under 1 s, the window painted under 0.5 s, the check
# under 20 ms.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${BIN:-$top/build/bin}
win=$(realpath "$bin/lists_window")
runs=${RUNS:-3}
rows=${ROWS:-100000}
work=${WORK:-${TMPDIR:-/tmp}/kv-lists-bench}
rm -rf "$work"
mkdir -p "$work/config/Selvane" "$work/data"
printf '[Regisztracios%%20adatok]\nView=1\n' > "$work/config/Selvane/Kestrova.ini"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
ins="" open="" absent="" present="" xdg=""
for _ in $(seq "$runs"); do
  line=$("$win" rows "$rows")
  ins+="$(sed -n 's/.*insert_ms \([0-9]*\).*/\1/p' <<<"$line") "
  open+="$(sed -n 's/.*open_ms \([0-9-]*\).*/\1/p' <<<"$line") "
  line=$("$win" check)
  absent+="$(sed -n 's/.*check_absent_ms \([0-9.]*\).*/\1/p' <<<"$line") "
  present+="$(sed -n 's/.*check_present_ms \([0-9.]*\).*/\1/p' <<<"$line") "
  if command -v xdg-mime >/dev/null; then
    s=$(date +%s%N)
    for t in application/x-ace application/x-arj application/vnd.ms-cab-compressed application/gzip \
             application/x-java-archive application/x-lha application/x-pak application/vnd.rar application/x-tar \
             application/x-compressed-tar text/x-uuencode application/x-compress application/zip application/x-zoo; do
      xdg-mime query default "$t" >/dev/null
    done
    e=$(date +%s%N)
    xdg+="$(( (e - s) / 1000000 )) "
  fi
done
echo "error rows: $rows inserted in $(median <<<"$ins") ms, window painted after $(median <<<"$open") ms"
echo "association check (23 extensions): absent $(median <<<"$absent") ms, in place $(median <<<"$present") ms"
[ -n "$xdg" ] && echo "xdg-mime query default, 14 types one by one: $(median <<<"$xdg") ms"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
