#!/usr/bin/env bash
# The window's delete, test and UU-encode commands beside the tools, in one run:
#   1. deleting 10 entries from the 100,000-entry archive (many-small packed
#      by zip): zip -d, 7z d, and the window (commands_window delete; the
#      figure runs from Yes to the result box, the re-listing included);
#   2. testing the mixed archive: kvarc t, 7z t, the window (report included);
#   3. UU-encoding the big file: uuencode, and the window's encode dialog.
#   bench/commands_bench.sh     (RUNS, default 3, interleaved; medians;
#                                BIG_MB: the first BIG_MB MiB of one-big.bin,
#                                default all 1024)
# Targets: faster than each tool; the window's test within 5% of kvarc t.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${BIN:-$top/build/bin}
kvarc=$(realpath "$bin/kvarc")
win=$(realpath "$bin/commands_window")
PB=${PB:-/tmp/perfbase}
runs=${RUNS:-3}
big_mb=${BIG_MB:-1024}
work=${WORK:-${TMPDIR:-/tmp}/kv-commands-bench}
rm -rf "$work"
mkdir -p "$work/config/Selvane" "$work/data" "$work/out"
printf '[Regisztracios%%20adatok]\nView=1\n' > "$work/config/Selvane/Kestrova.ini"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" QT_QPA_PLATFORM=offscreen
small=$PB/corpus/many-small mixed=$PB/corpus/mixed big=$PB/corpus/one-big/one-big.bin
[ -d "$small" ] && [ -d "$mixed" ] && [ -f "$big" ] || { echo "corpora missing under $PB/corpus (make-corpus.sh)"; exit 1; }
median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
ms() { local s e; s=$(date +%s%N); "$@" >/dev/null 2>&1 || echo "failed: $*" >&2; e=$(date +%s%N); echo $(( (e - s) / 1000000 )); }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
(cd "$small" && zip -q -r -1 "$work/small.zip" .)
(cd "$mixed" && "$kvarc" a -r "$work/mixed.zip" . >/dev/null)
# Ten entries each: the tools the first ten names in C order, the window
# the first ten rows of its list (sorted by file name).
names=$(unzip -Z1 "$work/small.zip" | grep -v '/$' | LC_ALL=C sort | head -10 || true)

td="" t7="" tw=""
for _ in $(seq "$runs"); do
  cp "$work/small.zip" "$work/z.zip"; cp "$work/small.zip" "$work/7.zip"; cp "$work/small.zip" "$work/w.zip"
  # shellcheck disable=SC2086
  td+="$(ms zip -q -d "$work/z.zip" $names) "
  # shellcheck disable=SC2086
  t7+="$(ms 7z d -bd "$work/7.zip" $names) "
  tw+="$("$win" delete "$work/w.zip" 10 | awk '{print $2}') "
done
echo "delete 10 of 100,000 (ms, median of $runs): zip -d $(echo "$td" | median)  7z d $(echo "$t7" | median)  window $(echo "$tw" | median)"
unzip -tqq "$work/w.zip" >/dev/null && echo "window result: unzip -t ok, $(unzip -Z1 "$work/w.zip" | grep -vc '/$') entries"

tk="" t7="" tw=""
for _ in $(seq "$runs"); do
  tk+="$(ms "$kvarc" t "$work/mixed.zip") "
  t7+="$(ms 7z t -bd "$work/mixed.zip") "
  tw+="$("$win" test "$work/mixed.zip" | awk '{print $2}') "
done
k=$(echo "$tk" | median) w=$(echo "$tw" | median)
echo "test mixed (ms, median of $runs): kvarc t $k  7z t $(echo "$t7" | median)  window $w"
awk -v w="$w" -v k="$k" 'BEGIN{printf "window/kvarc t %.3f\n", w/k}'

head -c $((big_mb << 20)) "$big" > "$work/big.bin"
tu="" tw=""
for _ in $(seq "$runs"); do
  rm -f "$work/out/"*
  tu+="$(ms sh -c "uuencode '$work/big.bin' big.bin > '$work/out/u.uue'") "
  rm -f "$work/out/"*
  tw+="$("$win" uuencode "$work/big.bin" "$work/out" | awk '{print $2}') "
done
echo "UU-encode ${big_mb} MiB (ms, median of $runs): uuencode $(echo "$tu" | median)  window $(echo "$tw" | median)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -rf "$work"
