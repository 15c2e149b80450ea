#!/usr/bin/env bash
# Backup pass benchmark: passes of the real watcher code under Wine over a
# generated tree (a first pass and a pass without change, with the tree as one
# watched folder and as two; a pass that prunes one version of every file;
# the parts of a pass on their own), against Wine's xcopy (/E, then /E /D) and
# Linux cp -a (then cp -a -u) over the same tree.
#   bash bench/backup_pass_bench.sh [BUILD] [FILES] [MEAN_KB] [BASE_BUILD] [ROUNDS]
# Defaults: BUILD is build/win64 when it exists, else build (what
# tools/setup.sh makes); 5000 files, 48 KB mean (about 240 MB); ROUNDS 3 with
# BASE_BUILD, else 1. An empty argument takes the default. Not a test.
# With BASE_BUILD (a build tree of other sources, or a checkout whose build
# tree is taken as BUILD's is), the programs of both builds run ROUNDS times
# in one prefix over the same tree, taking turns, each from an empty
# destination, a fresh database and an empty log; xcopy and cp run in every
# round too. Each run's figures follow, then each build's median and spread,
# a first pass against its floor (walk, inserts and copies alone), and the
# ratios this/base of the medians and of the quickest runs.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# build_tree DIR: DIR when it is a build tree, else the one the set-up makes in it.
build_tree() {
  if [ -f "$1/CMakeCache.txt" ]; then
    (cd "$1" && pwd)
  elif [ -d "$1/build/win64" ]; then
    (cd "$1/build/win64" && pwd)
  else
    (cd "$1/build" && pwd)
  fi
}
build=$(build_tree "${1:-$top}")
files=${2:-5000}
mean_kb=${3:-48}
base=
[ -z "${4:-}" ] || base=$(build_tree "$4")
rounds=${5:-}
[ -n "$rounds" ] || { [ -n "$base" ] && rounds=3 || rounds=1; }

# Both programs run in BUILD's prefix: a 64-bit build needs a 64-bit prefix.
bits() { [ -x "$1/wine-bin/wine" ] && echo 64 || echo 32; }
if [ -n "$base" ] && [ "$(bits "$build")" != "$(bits "$base")" ]; then
  echo "$build is a $(bits "$build")-bit build and $base a $(bits "$base")-bit one: pair builds of one kind" >&2
  exit 2
fi

cmake --build "$build" --target backup_pass_bench >/dev/null
builds="this"
declare -A program=([this]=$build/bench/backup_pass_bench.exe)
if [ -n "$base" ]; then
  cmake --build "$base" --target backup_pass_bench >/dev/null
  program[base]=$base/bench/backup_pass_bench.exe
  builds="base this"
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
    # 20 folders of 10 sub-folders each, 25 files in each of those; the first
    # ten folders in part1, the others in part2, which the passes over two
    # watched folders watch
    top = i * 20 // files
    folder = os.path.join(root, "part%d" % (top // 10 + 1), "folder%02d" % top, "sub%d" % (i // 25 % 10))
    os.makedirs(folder, exist_ok=True)
    size = random.randint(1, 2 * mean - 1)
    start = random.randint(0, len(chunk) - size)
    with open(os.path.join(folder, "file%04d.dat" % i), "wb") as out:
        out.write(chunk[start:start + size])
EOF
sync
bytes=$(du -sb "$root/src" | cut -f1)
echo "tree: $files files, $((bytes / 1048576)) MB"

outs=$build/bench/backup_pass_bench.runs
rm -rf "$outs"
mkdir -p "$outs"

seconds() { local s=$(date +%s.%N); "$@" >/dev/null 2>&1; echo "$(date +%s.%N) - $s" | bc -l; }

# run_program WHICH ROUND: one run from an empty destination, a fresh
# database (the program makes it) and an empty log.
run_program() {
  local out=$outs/$1.$2.out code=0
  rm -rf "$root/dest/VarnBack" "$root"/dest-* "$root/src-deleted" "$WINEPREFIX"/drive_c/ProgramData/*/VarnBack/Logs
  sync
  wine "${program[$1]}" 'C:\bench\src' 'C:\bench\dest' </dev/null | tr -d '\r' >"$out" || code=$?
  [ "$code" = 0 ] || echo "note: the $1 build's program ended with code $code in round $2 (its output: $out)"
}

# run_copies ROUND: xcopy and cp over the same tree, into empty folders.
run_copies() {
  local out=$outs/copies.$1.out
  rm -rf "$root/xcopy" "$root/cp"
  sync
  {
    printf 'xcopy_e %.3f\n' "$(seconds wine xcopy /E /I /Q /Y 'C:\bench\src' 'C:\bench\xcopy')"
    printf 'xcopy_e_d %.3f\n' "$(seconds wine xcopy /E /I /Q /Y /D 'C:\bench\src' 'C:\bench\xcopy')"
    printf 'cp_a %.3f\n' "$(seconds cp -a "$root/src" "$root/cp")"
    printf 'cp_a_u %.3f\n' "$(seconds cp -a -u "$root/src/." "$root/cp")"
  } >"$out"
}

echo "running the watcher passes: $rounds round(s) of: $builds copies"
for round in $(seq 1 "$rounds"); do
  # Taking turns in both orders, so that nothing always runs first.
  order="$builds copies"
  [ $((round % 2)) = 1 ] || order=$(echo "$order" | tr ' ' '\n' | tac | tr '\n' ' ')
  for which in $order; do
    if [ "$which" = copies ]; then run_copies "$round"; else run_program "$which" "$round"; fi
  done
done
cp "$outs/this.$rounds.out" "$build/bench/backup_pass_bench.out" 2>/dev/null || true

# figure WHICH KEY: "median min max" of KEY over WHICH's runs; nothing when no run printed it.
figure() {
  cat "$outs/$1".* 2>/dev/null | awk -v k="$2" '$1 == k { print $2 }' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1], v[NR] }'
}
median() { figure "$1" "$2" | cut -d' ' -f1; }
# Per run, the figures made of others, beside its output: a first pass's floor
# (walk, inserts and copies, each alone) and how far above it the passes lie.
for out in "$outs"/*.out; do
  awk '{ v[$1] = $2 } END {
    if ("walk_only" in v && "insert_only" in v && "copy_only" in v) {
      floor = v["walk_only"] + v["insert_only"] + v["copy_only"]
      printf "first_pass_floor %.3f\n", floor
      if (floor > 0 && "first_pass" in v) printf "first_pass_per_floor %.3f\n", v["first_pass"] / floor
      if (floor > 0 && "two_folders_first_pass" in v)
        printf "two_folders_first_pass_per_floor %.3f\n", v["two_folders_first_pass"] / floor
    }
    if (v["walk_only"] > 0 && "unchanged_pass" in v) printf "unchanged_pass_per_walk %.3f\n", v["unchanged_pass"] / v["walk_only"]
  }' "$out" >"${out%.out}.derived"
done

declare -A missing=()
# row LABEL KEY [DECIMALS]: each build's median and spread (max - min, in % of
# the median), and the ratios this / base of the medians and of the quickest
# runs (other work on the machine only ever adds time).
row() {
  local label=$1 key=$2 decimals=${3:-3} which line b t bq tq
  line=$(printf '%-42s' "$label")
  for which in $builds; do
    read -r m lo hi <<<"$(figure "$which" "$key")" || true
    if [ -z "${m:-}" ]; then
      line+=$(printf ' %10s %6s' "-" "")
      missing[$which]+=" $key"
    else
      line+=$(printf " %10.${decimals}f %6s" "$m" "$(awk -v m="$m" -v l="$lo" -v h="$hi" -v r="$rounds" \
        'BEGIN { printf (m > 0 && r > 1 ? "%.0f%%" : "-"), (h - l) * 100 / (m > 0 ? m : 1) }')")
    fi
    if [ "$which" = base ]; then b=${m:-} bq=${lo:-}; else t=${m:-} tq=${lo:-}; fi
    m= lo=
  done
  if [ -n "$base" ]; then
    if [ -n "${b:-}" ] && [ -n "${t:-}" ] && awk -v b="$b" -v q="$bq" 'BEGIN { exit !(b > 0 && q > 0) }'; then
      line+=$(awk -v b="$b" -v t="$t" -v bq="$bq" -v tq="$tq" 'BEGIN { printf " %9.3f %9.3f", t / b, tq / bq }')
    else
      line+=$(printf ' %9s %9s' "-" "-")
    fi
  fi
  echo "$line"
}

# every_run FILE...: a figure a line, a run a column (round and build).
every_run() {
  awk 'FNR == 1 { n++; split(FILENAME, part, "/"); split(part[length(part)], name, "."); run[n] = name[2] " " name[1] }
    !($1 in seen) { seen[$1] = 1; keys[++k] = $1 }
    { v[n, $1] = $2 }
    END {
      printf "%-36s", "every run (seconds, or as named)"
      for (i = 1; i <= n; i++) printf " %11s", run[i]
      print ""
      for (j = 1; j <= k; j++) {
        printf "%-36s", keys[j]
        for (i = 1; i <= n; i++) printf " %11s", ((i, keys[j]) in v) ? v[i, keys[j]] : "-"
        print ""
      }
    }' "$@"
}
runs=() copies=()
for round in $(seq 1 "$rounds"); do
  for which in $builds; do
    [ ! -s "$outs/$which.$round.out" ] || runs+=("$outs/$which.$round.out")
  done
  copies+=("$outs/copies.$round.out")
done
echo
[ ${#runs[@]} = 0 ] || every_run "${runs[@]}"
echo
every_run "${copies[@]}"

header=$(printf '%-42s' "median of $rounds round(s)")
for which in $builds; do header+=$(printf ' %10s %6s' "$which" spread); done
[ -z "$base" ] || header+=$(printf ' %9s %9s' this/base "(quickest)")
echo
echo "$header"
row "first pass, one watched folder" first_pass
row "pass without change, one watched folder" unchanged_pass
row "first pass, two watched folders" two_folders_first_pass
row "pass without change, two watched folders" two_folders_unchanged_pass
row "pass storing a second version of each file" second_version_pass
row "pass pruning one version of each file" pruning_pass
row "first pass, destination folder moved" moved_first_pass
row "next pass, destination folder moved" moved_unchanged_pass
row "copies within the first pass" first_pass_copy
row "floor: walk alone" walk_only
row "floor: inserts alone" insert_only
row "floor: copies alone" copy_only
row "floor of a first pass (the three)" first_pass_floor
row "first pass / its floor" first_pass_per_floor
row "first pass, two folders / the floor" two_folders_first_pass_per_floor
row "pass without change / walk alone" unchanged_pass_per_walk
row "log lines alone" log_only
row "log bytes per deleted file and pass" log_bytes_per_deleted_file_and_pass 0
row "versions pruned by the pruning pass" pruned_versions 0

# The copies' rows: one figure for both builds.
saved_builds=$builds saved_base=$base
builds=copies base=
echo
row "xcopy /E" xcopy_e
row "xcopy /E /D" xcopy_e_d
row "cp -a" cp_a
row "cp -a -u" cp_a_u
builds=$saved_builds base=$saved_base

# The build's passes against the copies, in files per second and as ratios of medians.
xe=$(median copies xcopy_e) xd=$(median copies xcopy_e_d) ce=$(median copies cp_a) cd=$(median copies cp_a_u)
printf '\n%-42s %9s %10s %10s %10s\n' "this build (medians)" seconds files/s vs_xcopy vs_cp
against() {
  local label=$1 t=$2 x=$3 c=$4
  [ -n "$t" ] || return 0
  awk -v l="$label" -v t="$t" -v x="$x" -v c="$c" -v f="$files" 'BEGIN {
    printf "%-42s %9.2f %10.0f %10.2f %10.2f\n", l, t, (t > 0 ? f / t : 0), (x > 0 ? t / x : 0), (c > 0 ? t / c : 0) }'
}
against "first pass, one watched folder" "$(median this first_pass)" "$xe" "$ce"
against "pass without change, one watched folder" "$(median this unchanged_pass)" "$xd" "$cd"
against "first pass, two watched folders" "$(median this two_folders_first_pass)" "$xe" "$ce"
against "pass without change, two watched folders" "$(median this two_folders_unchanged_pass)" "$xd" "$cd"

# What each run stored, against the tree: a pass that stored too little
# measured something else.
for out in "$outs"/*.out; do
  case $out in */copies.*) continue ;; esac
  awk -v f="$files" -v n="$(basename "$out" .out)" '
    $1 == "entries" && $4 != f { printf "note: run %s stored %s files of %s in its first pass\n", n, $4, f }
    $1 == "two_folders" && $2 != 2 { printf "note: run %s watched %s folders, not 2\n", n, $2 }
    $1 == "two_folders" && $4 != f { printf "note: run %s stored %s files of %s over two watched folders\n", n, $4, f }
    $1 == "pruned_versions" && $2 != f { printf "note: run %s pruned %s versions, not %s\n", n, $2, f }' "$out"
done
for which in "${!missing[@]}"; do
  echo "note: the $which build's runs printed no figure for:${missing[$which]}"
  [ "$which" != base ] || echo "  its driver is older than this one: copy this bench/ folder into its checkout (bench/README.md)"
done
