#!/bin/bash
# Download speed: 1 GiB from a server on 127.0.0.1 (tests/net/http_server.py)
# fetched into a file by kvget, `curl -s -o` and `wget -q -O`, three rounds,
# best time of each and the ratios to curl and wget (below 1: kvget faster).
# Usage: bench/net_bench.sh [path/to/kvget] [bytes]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kvget=$(realpath "${1:-$here/../build/bin/kvget}")
size=${2:-1073741824}
work=$(mktemp -d)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
export no_proxy='*'
unset http_proxy https_proxy
python3 "$here/../tests/net/http_server.py" --log "$work/log" > "$work/port" &
server_pid=$!
for _ in $(seq 50); do grep -q PORT "$work/port" 2>/dev/null && break; sleep 0.1; done
url="http://127.0.0.1:$(sed -n 's/PORT //p' "$work/port")/bytes/$size"

secs() { local t0 t1; t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N); awk -v d=$((t1 - t0)) 'BEGIN { printf "%.3f", d / 1e9 }'; }
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
declare -A best
for round in 1 2 3; do
    for tool in kvget curl wget; do
        rm -f "$work/out"
        case $tool in
            kvget) t=$(secs "$kvget" "$url" "$work/out") ;;
            curl) t=$(secs curl -s -o "$work/out" "$url") ;;
            wget) t=$(secs wget -q -O "$work/out" "$url") ;;
        esac
        got=$(stat -c %s "$work/out" 2>/dev/null || echo 0)
        [ "$got" = "$size" ] || { echo "$tool fetched $got of $size bytes" >&2; exit 1; }
        echo "round $round: $tool ${t}s"
        if [ -z "${best[$tool]:-}" ] || less "$t" "${best[$tool]}"; then best[$tool]=$t; fi
    done
done
echo "best: kvget ${best[kvget]}s, curl ${best[curl]}s, wget ${best[wget]}s"
echo "kvget/curl $(ratio "${best[kvget]}" "${best[curl]}"), kvget/wget $(ratio "${best[kvget]}" "${best[wget]}")"
