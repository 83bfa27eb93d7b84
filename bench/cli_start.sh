#!/bin/sh
# The command line's start beside an empty C++ program (int main(){} built with g++ -O2) and
# /bin/true, measured with hyperfine; then the action word's road to the popup's busy show, side
# by side with the empty program (cli_start.cpp).
# Usage: bench/cli_start.sh [build-dir (default build/release)] [runs (default 300; 3 with QW_BENCH_SHORT set)]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build/release}" && pwd)
if [ -n "${QW_BENCH_SHORT:-}" ] && [ "$QW_BENCH_SHORT" != 0 ]; then
    runs=${2:-3} warmup=3
else
    runs=${2:-300} warmup=50
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'int main(){}\n' > "$tmp/empty.cpp"
g++ -O2 -o "$tmp/empty" "$tmp/empty.cpp"
g++ -O2 -std=c++20 -o "$tmp/cli_start" "$here/cli_start.cpp"
# A private configuration and runtime directory: the command line creates its file at start.
mkdir -m 700 "$tmp/run"
export XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/run" QUILLWING_LOG=error
hyperfine -N --warmup "$warmup" --runs "$runs" "$tmp/empty" /bin/true "$build/quillwing -V" "$build/quillwing -h"
"$tmp/cli_start" "$build/quillwing" "$tmp/empty" "$runs"
