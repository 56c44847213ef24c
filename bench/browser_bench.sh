#!/bin/bash
# Page loads in the window's browser tabs beside a plain web view window,
# under a virtual X server, pages from a local server (tests/net/http_server.py
# on 127.0.0.1, twenty small pages with a picture and a style sheet).
# Usage: bench/browser_bench.sh [build-dir]   (RUNS=n runs of each, default 3;
# LATER=n later pages per run, default 20)
# Prints per run: first page from process start, later pages from Enter /
# load() to loadFinished (median, longest), and the longest the window went
# without handling its events while ten pages load at once.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-$here/../build}")
exe="$build/bin/browser_window"
runs=${RUNS:-3}
later=${LATER:-20}
if [ -z "${KV_BENCH_INNER:-}" ]; then
    exec env KV_BENCH_INNER=1 xvfb-run -a "$0" "$build"
fi
work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/root" "$work/config/Selvane"
printf '[Regisztracios%%20adatok]\nView=7\n' > "$work/config/Selvane/Kestrova.ini"
python3 - "$work/root" <<'PY'
import sys, zlib, struct
root = sys.argv[1]
def png(w, h):
    raw = b"".join(b"\0" + bytes((x * 7 + y * 3) & 255 for x in range(w * 3)) for y in range(h))
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + \
        chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(root + "/pic.png", "wb").write(png(200, 120))
open(root + "/style.css", "w").write("body{font-family:sans-serif;margin:2em} p{line-height:1.4}\n")
for i in range(20):
    text = "".join("<p>Paragraph %d of page %d: some words to lay out and draw.</p>" % (k, i) for k in range(40))
    open(root + "/p%d.html" % i, "w").write(
        "<html><head><title>Page %d</title><link rel=stylesheet href=style.css></head>"
        "<body><h1>Page %d</h1><img src=pic.png>%s</body></html>" % (i, i, text))
PY
python3 "$here/../tests/net/http_server.py" --root "$work/root" --log /dev/null > "$work/port" &
server=$!
for _ in $(seq 100); do grep -q PORT "$work/port" 2>/dev/null && break; sleep 0.1; done
base="http://127.0.0.1:$(sed -n 's/^PORT //p' "$work/port")"
export QTWEBENGINE_DISABLE_SANDBOX=1
for mode in plain kestrova; do
    for i in $(seq "$runs"); do
        # A fresh profile each run: nothing cached from the last.
        rm -rf "$work/data" "$work/cache"
        out=$(XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
              "$exe" "$mode" "$base" "$later" 2>/dev/null | tail -1)
        echo "$mode run $i: $out"
    done
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
