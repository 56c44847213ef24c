#!/usr/bin/env bash
# Encodes and decodes 100 MiB as UU and base64 with kvarc and with the
# reference tools (uuencode/uudecode from sharutils, coreutils base64,
# uudeview for XX) side by side: each tool's median wall time and kvarc's
# ratio to it (above 1: kvarc is faster).
#   bench/uue_bench.sh
# Environment: PB (work folder, default /tmp/perfbase; the first 100 MiB of
# its corpus/one-big/one-big.bin are used when it exists, else shared
# libraries from /usr/lib are concatenated), KVARC (the binary), RUNS (timed
# runs per tool, default 3).
#
# Every command runs once untimed first (warm page cache); outputs go to a
# fresh folder on the same file system, and the previous output's removal
# and write-back are not timed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kvarc=${KVARC:-$top/build/bin/kvarc}
runs=${RUNS:-3}
PB=${PB:-/tmp/perfbase}
w=$PB/uue
mkdir -p "$w"
[ -x "$kvarc" ] || { echo "kvarc not found at $kvarc (build first or set KVARC)"; exit 1; }
have() { command -v "$1" >/dev/null 2>&1; }

src=$w/data.bin
if [ ! -s "$src" ]; then
  if [ -s "$PB/corpus/one-big/one-big.bin" ]; then
    head -c 104857600 "$PB/corpus/one-big/one-big.bin" > "$src"
  else
    find /usr/lib/x86_64-linux-gnu -name '*.so*' -type f -print0 | LC_ALL=C sort -z | xargs -0 cat 2>/dev/null |
      head -c 104857600 > "$src" || true
  fi
fi
size=$(stat -c %s "$src")

fresh() { rm -rf "$w/run"; mkdir -p "$w/run"; sync; }
# Median wall time in milliseconds of the shell command $1 (run in $w).
measure() {
  local t=() s e rc
  fresh; (cd "$w" && eval "$1") >/dev/null 2>&1 || true
  for _ in $(seq "$runs"); do
    fresh
    s=$(date +%s%N)
    rc=0; (cd "$w" && eval "$1") >/dev/null 2>"$w/err" || rc=$?
    e=$(date +%s%N)
    [ $rc -eq 0 ] || echo "  ($1 exited $rc: $(head -c 200 "$w/err" | tr '\n' ' '))" >&2
    t+=($(( (e - s) / 1000 )))
  done
  printf '%s\n' "${t[@]}" | sort -n | awk '{a[NR]=$1} END{printf "%.1f", a[int((NR+1)/2)]/1000}'
}
row() {  # label ms kvarc-ms
  printf '  %-34s %9s ms   %6sx\n' "$1" "$2" "$(awk -v a="$2" -v b="$3" 'BEGIN{printf "%.2f", (b > 0 ? a/b : 0)}')"
}

# Inputs of the decoders, made once by the reference encoders.
have uuencode && { [ -s "$w/ref.uue" ] || (cd "$w" && uuencode data.bin data.bin > ref.uue); }
have uuencode && { [ -s "$w/ref.b64u" ] || (cd "$w" && uuencode -m data.bin data.bin > ref.b64u); }
have base64 && { [ -s "$w/ref.b64" ] || base64 -w 76 "$src" > "$w/ref.b64"; }
have uuenview && { [ -s "$w/ref.xxe" ] || (cd "$w" && uuenview -x data.bin > ref.xxe); }

echo "uue_bench: $size bytes, $runs runs, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "encode"
k=$(measure "'$kvarc' a -y -t uu run/o.uue data.bin"); row "kvarc a -t uu" "$k" "$k"
have uuencode && row "uuencode" "$(measure "uuencode data.bin data.bin > run/o.uue")" "$k"
k=$(measure "'$kvarc' a -y -t b64 run/o.b64 data.bin"); row "kvarc a -t b64" "$k" "$k"
have base64 && row "base64 -w 76" "$(measure "base64 -w 76 data.bin > run/o.b64")" "$k"
have uuencode && row "uuencode -m" "$(measure "uuencode -m data.bin data.bin > run/o.b64")" "$k"
k=$(measure "'$kvarc' a -y -t xx run/o.xxe data.bin"); row "kvarc a -t xx" "$k" "$k"
have uuenview && row "uuenview -x" "$(measure "uuenview -x data.bin > run/o.xxe")" "$k"
echo "decode"
if have uuencode; then
  k=$(measure "'$kvarc' x -y -o run ref.uue"); row "kvarc x (UU)" "$k" "$k"
  row "uudecode (UU)" "$(measure "uudecode -o run/data.bin ref.uue")" "$k"
  k=$(measure "'$kvarc' x -y -o run ref.b64u"); row "kvarc x (begin-base64)" "$k" "$k"
  row "uudecode (begin-base64)" "$(measure "uudecode -o run/data.bin ref.b64u")" "$k"
  have base64 && row "base64 -d (raw base64)" "$(measure "base64 -d ref.b64 > run/data.bin")" "$k"
fi
if have uuenview; then
  k=$(measure "'$kvarc' x -y -o run ref.xxe"); row "kvarc x (XX)" "$k" "$k"
  have uudeview && row "uudeview (XX)" "$(measure "uudeview -i -q -p run ref.xxe")" "$k"
fi
