#!/usr/bin/env bash
# Tar and GZIP side by side with the Linux tools, one run each by default:
#   extract .tar.gz   kvarc x  | tar -xzf | bsdtar -xf | pigz -dc | tar -x   (all from tar -czf's archive)
#   extract .tar      kvarc x  | tar -xf  | bsdtar -xf                       (from tar -cf's archive)
#   create  .tar.gz   kvarc a  | tar -czf | tar -I pigz -cf
#   create  .tar      kvarc a  | tar -cf  | bsdtar -cf
#   compress one big file at level 6: kvarc a -m6 | gzip -6 | pigz -6 | libdeflate-gzip -6
# Prints wall time (median of RUNS, default 1), output size, peak memory and
# the machine's load average before the runs.
#   bench/tar_gzip_bench.sh [CORPUS]   (a name under $PB/corpus, default mixed;
#                                       the big file is $PB/corpus/one-big/one-big.bin)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kvarc=${KVARC:-$top/build/bin/kvarc}
PB=${PB:-/tmp/perfbase}
runs=${RUNS:-1}
work=${WORK:-${TMPDIR:-/tmp}/kv-tar-bench}
corpus=${1:-mixed}
big=$PB/corpus/one-big/one-big.bin
[ -x "$kvarc" ] || { echo "kvarc not found at $kvarc (set KVARC)"; exit 1; }
for p in tar bsdtar gzip pigz libdeflate-gzip /usr/bin/time; do
  command -v "$p" >/dev/null || { echo "$p missing"; exit 1; }
done
[ -d "$PB/corpus/$corpus" ] || { echo "no corpus at $PB/corpus/$corpus (run make-corpus.sh)"; exit 1; }
rm -rf "$work"; mkdir -p "$work"

# run CMD...: median wall seconds in $secs, peak KiB of the last run in $peak.
# PRE, when set, is evaluated before each run.
run() {
  local times=() s e
  for _ in $(seq "$runs"); do
    eval "${PRE:-true}"
    sync
    s=$(date +%s%N)
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>&1 || echo "failed: $*" >&2
    e=$(date +%s%N)
    times+=($(( (e - s) / 1000000 )))
  done
  secs=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END{printf "%.2f", a[int((NR+1)/2)]/1000}')
  peak=$(awk -F': ' '/Maximum resident set size/{print $2}' "$work/time.txt")
}
row() { awk -v n="$1" -v t="$2" -v s="$3" -v p="$4" 'BEGIN{printf "%-34s %8.2f %13s %9.1f\n", n, t, s, p/1024}'; }

cd "$PB/corpus"
files=$(find "$corpus" -type f | wc -l)
bytes=$(find "$corpus" -type f -printf '%s\n' | awk '{t+=$1} END{print t}')
tar cf - "$corpus" >/dev/null 2>&1 || true   # warm the page cache
echo "corpus $corpus: $files files, $bytes bytes; big file $(stat -c %s "$big") bytes"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores"
printf '%-34s %8s %13s %9s\n' step "time s" "size" "peak MiB"

# --- create -----------------------------------------------------------------------
PRE="rm -f '$work/kv.tar.gz'" run "$kvarc" a -r -m6 "$work/kv.tar.gz" "$corpus"
row "create .tar.gz kvarc a -m6" "$secs" "$(stat -c %s "$work/kv.tar.gz")" "$peak"
PRE="rm -f '$work/gnu.tar.gz'" run tar -czf "$work/gnu.tar.gz" "$corpus"
row "create .tar.gz tar -czf" "$secs" "$(stat -c %s "$work/gnu.tar.gz")" "$peak"
PRE="rm -f '$work/pigz.tar.gz'" run tar -I pigz -cf "$work/pigz.tar.gz" "$corpus"
row "create .tar.gz tar -I pigz" "$secs" "$(stat -c %s "$work/pigz.tar.gz")" "$peak"

PRE="rm -f '$work/kv.tar'" run "$kvarc" a -r "$work/kv.tar" "$corpus"
row "create .tar kvarc a" "$secs" "$(stat -c %s "$work/kv.tar")" "$peak"
PRE="rm -f '$work/gnu.tar'" run tar -cf "$work/gnu.tar" "$corpus"
row "create .tar tar -cf" "$secs" "$(stat -c %s "$work/gnu.tar")" "$peak"
PRE="rm -f '$work/bsd.tar'" run bsdtar -cf "$work/bsd.tar" "$corpus"
row "create .tar bsdtar -cf" "$secs" "$(stat -c %s "$work/bsd.tar")" "$peak"

# --- extract ----------------------------------------------------------------------
x="$work/x"
PRE="rm -rf '$x'; mkdir -p '$x'" run "$kvarc" x -y -o "$x" "$work/gnu.tar.gz"
row "extract .tar.gz kvarc x" "$secs" "-" "$peak"
PRE="rm -rf '$x'; mkdir -p '$x'" run tar -xzf "$work/gnu.tar.gz" -C "$x"
row "extract .tar.gz tar -xzf" "$secs" "-" "$peak"
PRE="rm -rf '$x'; mkdir -p '$x'" run bsdtar -xf "$work/gnu.tar.gz" -C "$x"
row "extract .tar.gz bsdtar -xf" "$secs" "-" "$peak"
PRE="rm -rf '$x'; mkdir -p '$x'" run sh -c "pigz -dc '$work/gnu.tar.gz' | tar -x -C '$x'"
row "extract .tar.gz pigz -dc | tar -x" "$secs" "-" "$peak"

PRE="rm -rf '$x'; mkdir -p '$x'" run "$kvarc" x -y -o "$x" "$work/gnu.tar"
row "extract .tar kvarc x" "$secs" "-" "$peak"
PRE="rm -rf '$x'; mkdir -p '$x'" run tar -xf "$work/gnu.tar" -C "$x"
row "extract .tar tar -xf" "$secs" "-" "$peak"
PRE="rm -rf '$x'; mkdir -p '$x'" run bsdtar -xf "$work/gnu.tar" -C "$x"
row "extract .tar bsdtar -xf" "$secs" "-" "$peak"
rm -rf "$x"

# --- one big file, level 6 ----------------------------------------------------------
cat "$big" >/dev/null
bigdir=$(dirname "$big"); bigname=$(basename "$big")
PRE="rm -f '$work/big.gz'" run sh -c "cd '$bigdir' && '$kvarc' a -m6 '$work/big.gz' '$bigname'"
row "gzip big kvarc a -m6" "$secs" "$(stat -c %s "$work/big.gz")" "$peak"
run sh -c "gzip -6 -c '$big' > '$work/big-gzip.gz'"
row "gzip big gzip -6" "$secs" "$(stat -c %s "$work/big-gzip.gz")" "$peak"
run sh -c "pigz -6 -c '$big' > '$work/big-pigz.gz'"
row "gzip big pigz -6" "$secs" "$(stat -c %s "$work/big-pigz.gz")" "$peak"
run sh -c "libdeflate-gzip -6 -c '$big' > '$work/big-ld.gz'"
row "gzip big libdeflate-gzip -6" "$secs" "$(stat -c %s "$work/big-ld.gz")" "$peak"
PRE="rm -rf '$x'; mkdir -p '$x'" run "$kvarc" x -y -o "$x" "$work/big.gz"
row "gunzip big kvarc x" "$secs" "-" "$peak"
cmp "$x/$bigname" "$big" && echo "big file round trip: identical"
awk -v k="$(stat -c %s "$work/big.gz")" -v g="$(stat -c %s "$work/big-gzip.gz")" \
  'BEGIN{printf "big file: kvarc -m6 is %+.2f%% against gzip -6\n", 100*(k-g)/g}'
rm -rf "$work"
