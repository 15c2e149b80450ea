#!/usr/bin/env bash
# Backup pass benchmark: a first pass and a pass without change of the real
# watcher code under Wine, against Wine's xcopy (/E, then /E /D) and Linux
# cp -a (then cp -a -u) over the same generated tree.
#   bash bench/backup_pass_bench.sh [BUILD_FOLDER] [FILES] [MEAN_KB] [BASE_BUILD_FOLDER] [ROUNDS]
# Defaults: build-backup, 5000 files, 48 KB mean (about 240 MB). Not a test.
# With BASE_BUILD_FOLDER (a build tree of other sources, such as a checkout of
# the main line), the programs of both builds run ROUNDS times (3 by default)
# in one prefix over the same tree, taking turns, each from an empty
# destination and a fresh database; the median of each and their ratios follow.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$top/build-backup}" && pwd)
files=${2:-5000}
mean_kb=${3:-48}
base=${4:+$(cd "$4" && pwd)}
rounds=${5:-3}

cmake --build "$build" --target backup_pass_bench >/dev/null
program=$build/bench/backup_pass_bench.exe
if [ -n "$base" ]; then
  cmake --build "$base" --target backup_pass_bench >/dev/null
  base_program=$base/bench/backup_pass_bench.exe
fi

source "$top/bench/prefix.sh"
bench_prefix "$build" bench-prefix

root=$WINEPREFIX/drive_c/bench
# The destination folder exists, as a user's would: only the folders below it are made.
mkdir -p "$root/dest"
echo "generating $files files of about $mean_kb KB on average"
python3 - "$root/src" "$files" "$mean_kb" <<'EOF'
import os, random, sys
root, files, mean = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) * 1024
random.seed(7)
chunk = os.urandom(4 * mean)
for i in range(files):
    # 20 folders of 10 sub-folders each, 25 files in each of those
    folder = os.path.join(root, "folder%02d" % (i * 20 // files), "sub%d" % (i // 25 % 10))
    os.makedirs(folder, exist_ok=True)
    size = random.randint(1, 2 * mean - 1)
    start = random.randint(0, len(chunk) - size)
    with open(os.path.join(folder, "file%04d.dat" % i), "wb") as out:
        out.write(chunk[start:start + size])
EOF
sync
bytes=$(du -sb "$root/src" | cut -f1)
echo "tree: $files files, $((bytes / 1048576)) MB"

seconds() { local s=$(date +%s.%N); "$@" >/dev/null 2>&1; echo "$(date +%s.%N) - $s" | bc -l; }

# run_program PROGRAM OUT: one run from an empty destination.
run_program() {
  rm -rf "$root/dest/VarnBack" "$root/dest-moved" "$root/src-deleted"
  mkdir -p "$root/dest"
  wine "$1" 'C:\bench\src' 'C:\bench\dest' </dev/null | tr -d '\r' >"$2"
}
value() { awk -v k="$1" '$1 == k { print $2 }' "${2:-$build/bench/backup_pass_bench.out}"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "running the watcher passes"
if [ -z "$base" ]; then
  run_program "$program" "$build/bench/backup_pass_bench.out"
  cat "$build/bench/backup_pass_bench.out"
  first=$(value first_pass)
  unchanged=$(value unchanged_pass)
else
  runs=$build/bench/backup_pass_bench.runs
  : >"$runs"
  for round in $(seq 1 "$rounds"); do
    # Taking turns in both orders, so that neither build always runs first.
    if [ $((round % 2)) = 1 ]; then order="base this"; else order="this base"; fi
    for which in $order; do
      out=$build/bench/backup_pass_bench.$which.out
      if [ "$which" = base ]; then run_program "$base_program" "$out"; else run_program "$program" "$out"; fi
      printf '%s %s %s %s %s %s %s\n' "$round" "$which" "$(value first_pass "$out")" "$(value unchanged_pass "$out")" \
        "$(value moved_first_pass "$out")" "$(value moved_unchanged_pass "$out")" \
        "$(value log_bytes_per_deleted_file_and_pass "$out")" >>"$runs"
    done
  done
  printf '\n%-6s %-6s %12s %16s %12s %16s %22s\n' round build first_pass unchanged_pass moved_first moved_unchanged \
    log_per_deleted_file
  awk '{ printf "%-6s %-6s %12.3f %16.3f %12.3f %16.3f %22s\n", $1, $2, $3, $4, $5, $6, $7 }' "$runs"
  pick() { awk -v w="$1" -v c="$2" '$2 == w { print $c }' "$runs" | median; }
  printf '\n%-26s %10s %10s %8s\n' median base this ratio
  for column in "3 first pass" "4 pass without change" "5 first pass, folder moved" "6 next pass, folder moved"; do
    set -- $column
    b=$(pick base "$1")
    t=$(pick this "$1")
    shift
    printf '%-26s %10.3f %10.3f %8.3f\n' "$*" "$b" "$t" "$(echo "$t / $b" | bc -l)"
  done
  first=$(pick this 3)
  unchanged=$(pick this 4)
  cp "$build/bench/backup_pass_bench.this.out" "$build/bench/backup_pass_bench.out"
fi

xcopy_first=$(seconds wine xcopy /E /I /Q /Y 'C:\bench\src' 'C:\bench\xcopy')
xcopy_again=$(seconds wine xcopy /E /I /Q /Y /D 'C:\bench\src' 'C:\bench\xcopy')
cp_first=$(seconds cp -a "$root/src" "$root/cp")
cp_again=$(seconds cp -a -u "$root/src/." "$root/cp")

rate() { echo "$files / $1" | bc -l; }
printf '\n%-22s %9s %12s %10s %10s\n' case seconds files/s vs_xcopy vs_cp
printf '%-22s %9.2f %12.0f %10.2f %10.2f\n' "first pass" "$first" "$(rate "$first")" \
  "$(echo "$first / $xcopy_first" | bc -l)" "$(echo "$first / $cp_first" | bc -l)"
printf '%-22s %9.2f %12.0f %10.2f %10.2f\n' "pass without change" "$unchanged" "$(rate "$unchanged")" \
  "$(echo "$unchanged / $xcopy_again" | bc -l)" "$(echo "$unchanged / $cp_again" | bc -l)"
printf '%-22s %9.2f %12.0f\n' "xcopy /E" "$xcopy_first" "$(rate "$xcopy_first")"
printf '%-22s %9.2f %12.0f\n' "xcopy /E /D" "$xcopy_again" "$(rate "$xcopy_again")"
printf '%-22s %9.2f %12.0f\n' "cp -a" "$cp_first" "$(rate "$cp_first")"
printf '%-22s %9.2f %12.0f\n' "cp -a -u" "$cp_again" "$(rate "$cp_again")"
