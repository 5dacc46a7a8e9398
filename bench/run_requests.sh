#!/usr/bin/env bash
# Times whole requests through the program, started as the calling service starts it: both
# algorithms on the water box field at several decomposition levels and thread counts
# (OMP_NUM_THREADS), and the fixed cost of a request (material tables, IDD folder, patient model)
# from a request of one spot at each thread count. Wall time and peak resident memory come from
# the request builder's launcher (fork/exec and wait4). Prints a table and writes it as CSV.
#
#   bash bench/run_requests.sh [--levels "0 2 5"] [--threads "1 2 4 8"] [--layers 6]
#                              [--field-size 100] [--repeat 1] [--doses "spot beam"]
#                              [--fs "disk tmpfs"] [--program PATH] [--callgrind]
#                              [--out build/bench-requests]
#
# --doses: which algorithm names run: "spot" the spot-dose names (the default), "beam" the
# beam-dose names, "spot beam" both.
# --fs: where the work folder lies, which holds the requests, a copy of the sample data that they
# point to, and the results: "disk" under --out (the default), "tmpfs" in /dev/shm, or both.
# --program: time that build of the program (an earlier one, for a comparison) instead of this
# tree's; the requests are this tree's request builder's either way.
# --callgrind: also count the instructions of each fixed-cost request (one spot, one thread)
# under valgrind's callgrind, which do not depend on the load of the machine.
#
# Columns: spots/s over the whole run; ms per spot per core = (wall - fixed cost) x threads /
# spots, with the fixed cost at the same thread count; parallel efficiency = net time on 1 thread
# / (threads x net time); aligned/standard = net time of the aligned algorithm over the standard
# one at the same level, threads and kind of dose ("/beam" marks the beam-dose names); fs = the
# work folder's file system; instructions (fixed-cost rows with --callgrind). With --repeat N each
# row keeps the fastest of N runs.
#
# The machine's own ceiling, on every row of more than one thread N: N one-thread runs of the same
# request and name at once, each in a work folder of its own on the same file system (nothing
# shared but the machine and the data they read), against one alone. ceiling = the sum of the N
# runs' rates over N times the rate of the row's one-thread run, each rate net of the fixed cost
# (the one-thread runs at once net of the fixed cost of N one-spot runs at once): what N cores of
# this machine give N independent processes, whose memory, caches and file systems they share.
# share = parallel efficiency / ceiling: the thread scaling as a share of what the machine allows.
# A row without a one-thread run of its own (--threads without 1) has neither. With --repeat N the
# N-at-once sets are repeated N times and the highest ceiling is kept, as the fastest run is. Each
# set lasts about as long as the one-thread run (longer where the machine does not scale). In the
# CSV the columns machine_ceiling and share_of_ceiling follow instructions; in runs.csv the runs at
# once have at_once = N and set = the repeat they belong to.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage='usage: bash bench/run_requests.sh [--levels LIST] [--threads LIST] [--layers N] [--field-size MM] [--repeat N] [--doses "spot beam"] [--fs "disk tmpfs"] [--program PATH] [--callgrind] [--out DIR]'
levels="0 2 5"
threads="1 2 4 8"
layers=6
field=100
spacing=5
repeat=1
doses=spot
filesystems=disk
program=
callgrind=0
out=$root/build/bench-requests
while [ $# -gt 0 ]; do
  case $1 in
    --levels) levels=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --layers) layers=$2; shift 2 ;;
    --field-size) field=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --doses) doses=$2; shift 2 ;;
    --fs) filesystems=$2; shift 2 ;;
    --program) program=$2; shift 2 ;;
    --callgrind) callgrind=1; shift ;;
    --out) out=$2; shift 2 ;;
    *) echo "$usage" >&2
       exit 2 ;;
  esac
done
algorithms=()
for dose in $doses; do
  case $dose in
    spot) algorithms+=(ProtonPencilBeamAlgorithmAsSpotDose ProtonPencilBeamAlignedAlgorithmAsSpotDose) ;;
    beam) algorithms+=(ProtonPencilBeamAlgorithmAsBeamDose ProtonPencilBeamAlignedAlgorithmAsBeamDose) ;;
    *) echo "--doses takes spot, beam or both" >&2; exit 2 ;;
  esac
done
for fs in $filesystems; do
  case $fs in
    disk|tmpfs) ;;
    *) echo "--fs takes disk, tmpfs or both" >&2; exit 2 ;;
  esac
done
if [ "$callgrind" = 1 ] && ! command -v valgrind >/dev/null; then
  echo "--callgrind needs valgrind" >&2
  exit 2
fi
case $out in /*) ;; *) out=$root/$out ;; esac

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target ProtonPencilBeam request_builder >/dev/null
tool=$root/build/tools/request_builder/request_builder
if [ -z "$program" ]; then
  program=$root/build/ProtonPencilBeam/ProtonPencilBeam
else
  program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
fi
[ -x "$program" ] || { echo "no program at $program" >&2; exit 2; }

mkdir -p "$out"
tmpfs_root=
trap '[ -z "$tmpfs_root" ] || rm -rf "$tmpfs_root"' EXIT
workFor() {
  case $1 in
    disk) echo "$out/work" ;;
    tmpfs) echo "$tmpfs_root/work" ;;
  esac
}

max_threads=$(printf '%s\n' 1 $threads | sort -n | tail -1)
per_side=$((field / spacing + 1))
spots=$((layers * per_side * per_side))
echo "Program: $program"
echo "Machine: $(nproc) cores; $(uname -m)"
for fs in $filesystems; do
  [ "$fs" = tmpfs ] && [ -z "$tmpfs_root" ] && tmpfs_root=$(mktemp -d /dev/shm/ppb-bench-requests.XXXXXX)
  work=$(workFor "$fs")
  rm -rf "$work"
  mkdir -p "$work"
  # The data that the requests read lie in the work folder too, on the same file system.
  cp -r "$root/data" "$work/data"
  echo "Requests in $fs: $work ($(stat -f -c %T "$work")), water box, 2 mm voxels:"
  (
    cd "$work"
    for level in $levels; do
      "$tool" dose "field-$level.req" --level "$level" --layers "$layers" --field-size "$field" \
        --spot-spacing "$spacing" --data "$work/data"
    done
    "$tool" dose single.req --single-spot --level 0 --data "$work/data"
  ) | sed 's/^/  /'
  # The folders of the one-thread runs at once, for the ceiling: the same requests, results of
  # their own.
  for ((i = 1; i <= max_threads; i++)); do
    mkdir -p "$work/at-once/$i"
    cp "$work"/*.req "$work/at-once/$i/"
  done
done
echo

raw=$out/runs.csv
# at_once: how many one-thread runs ran at once (the ceiling's runs), set: which of the repeats.
echo "algorithm,level,threads,spots,exit,seconds,peak_rss_mb,fs,instructions,at_once,set" >"$raw"
# Runs one request; appends a row of the raw table. The spot-dose file goes right away: the
# benchmark measures time, and the files of a large field fill a disk quickly.
measure() {
  local fs=$1 algorithm=$2 request=$3 level=$4 count=$5 nthreads=$6 work run report code seconds rss
  work=$(workFor "$fs")
  for ((run = 1; run <= repeat; run++)); do
    report=$(OMP_NUM_THREADS=$nthreads "$tool" launch --log "$work/run.log" -- \
      "$program" "$algorithm" "$work" "$request" result.pb)
    read -r code _ seconds rss <<<"$report"
    echo "$algorithm,$level,$nthreads,$count,${code#exit=},${seconds#seconds=},${rss#peak_rss_mb=},$fs,,," >>"$raw"
    rm -f "$work/result.pb" "$work/result.pb.bin"
  done
}
# Runs one request as N one-thread runs at once, each in its folder; a row each in the raw table.
measureAtOnce() {
  local fs=$1 algorithm=$2 request=$3 level=$4 count=$5 n=$6 work run i folder code seconds rss
  work=$(workFor "$fs")
  for ((run = 1; run <= repeat; run++)); do
    for ((i = 1; i <= n; i++)); do
      folder=$work/at-once/$i
      OMP_NUM_THREADS=1 "$tool" launch --log "$folder/run.log" -- \
        "$program" "$algorithm" "$folder" "$request" result.pb >"$folder/report" &
    done
    wait
    for ((i = 1; i <= n; i++)); do
      folder=$work/at-once/$i
      read -r code _ seconds rss <"$folder/report"
      echo "$algorithm,$level,1,$count,${code#exit=},${seconds#seconds=},${rss#peak_rss_mb=},$fs,,$n,$run" >>"$raw"
      rm -f "$folder/result.pb" "$folder/result.pb.bin"
    done
  done
}
# The instructions of the one-spot request on one thread; a row of its own in the raw table.
countInstructions() {
  local fs=$1 algorithm=$2 work count
  work=$(workFor "$fs")
  OMP_NUM_THREADS=1 valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$work/callgrind.log" \
    "$program" "$algorithm" "$work" single.req result.pb >/dev/null 2>&1 || true
  count=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/callgrind.log")
  [ -z "$count" ] || echo "$algorithm,fixed,1,1,,,,$fs,$count,," >>"$raw"
  rm -f "$work/result.pb" "$work/result.pb.bin"
}

# The fixed cost on one thread always: the parallel efficiency starts from it.
fixed_threads=$(printf '%s\n' 1 $threads | awk '!seen[$0]++' | tr '\n' ' ')
for fs in $filesystems; do
  for algorithm in "${algorithms[@]}"; do
    for n in $fixed_threads; do
      measure "$fs" "$algorithm" single.req fixed 1 "$n"
    done
    [ "$callgrind" = 1 ] && countInstructions "$fs" "$algorithm"
    for level in $levels; do
      for n in $threads; do
        measure "$fs" "$algorithm" "field-$level.req" "$level" "$spots" "$n"
      done
    done
    # The ceiling of each thread count above one: the fixed cost of N at once, then each level.
    for n in $threads; do
      [ "$n" -gt 1 ] || continue
      measureAtOnce "$fs" "$algorithm" single.req fixed 1 "$n"
      for level in $levels; do
        measureAtOnce "$fs" "$algorithm" "field-$level.req" "$level" "$spots" "$n"
      done
    done
  done
done

table=$out/requests.csv
awk -F, -v table="$table" '
  function name(a) { return (a ~ /Aligned/ ? "aligned" : "standard") (a ~ /BeamDose/ ? "/beam" : "") }
  function cell(v, f) { return v == "" ? "n/a" : sprintf(f, v) }
  # The fixed cost of a name on a file system at a thread count: measured there, else on 1 thread.
  function fixedCost(algorithm, fs, n,   at) {
    at = algorithm SUBSEP fs SUBSEP "fixed" SUBSEP n
    return (at in best) ? best[at] : best[algorithm SUBSEP fs SUBSEP "fixed" SUBSEP 1]
  }
  NR == 1 { next }
  # The runs at once, per set: the number of runs, their exit codes, and the sums that give the
  # ceiling (the fixed cost of the set is known only at the end).
  $10 != "" {
    set = name($1) SUBSEP $8 SUBSEP $2 SUBSEP $10 SUBSEP $11
    if (!(set in runs)) { sets[++setCount] = set }
    runs[set]++
    if ($5 != 0) setFailed[set] = 1
    wall[set, runs[set]] = $6 + 0
    next
  }
  {
    key = name($1) SUBSEP $8 SUBSEP $2 SUBSEP $3
    if ($9 != "") { instructions[key] = $9; next }
    if (!(key in best) || $6 + 0 < best[key]) { best[key] = $6 + 0; rss[key] = $7 + 0; code[key] = $5 }
    if ($5 != 0) failed[key] = $5
    spots[key] = $4
    if (!(key in seen)) { seen[key] = 1; order[++rows] = key }
  }
  END {
    # The fixed cost of N one-spot runs at once: the mean of a set, the lowest of the sets.
    for (s = 1; s <= setCount; s++) {
      set = sets[s]; split(set, k, SUBSEP)
      if (k[3] != "fixed" || (set in setFailed)) continue
      sum = 0
      for (r = 1; r <= runs[set]; r++) sum += wall[set, r]
      at = k[1] SUBSEP k[2] SUBSEP k[4]
      if (!(at in fixedAtOnce) || sum / runs[set] < fixedAtOnce[at]) fixedAtOnce[at] = sum / runs[set]
    }
    # The ceiling of a name, file system, level and N: the highest of its sets.
    for (s = 1; s <= setCount; s++) {
      set = sets[s]; split(set, k, SUBSEP)
      if (k[3] == "fixed" || (set in setFailed)) continue
      one = k[1] SUBSEP k[2] SUBSEP k[3] SUBSEP 1
      at = k[1] SUBSEP k[2] SUBSEP k[4]
      if (!(one in best) || (one in failed) || !(at in fixedAtOnce)) continue
      alone = best[one] - fixedCost(k[1], k[2], 1)
      sum = 0
      for (r = 1; r <= runs[set]; r++) {
        net = wall[set, r] - fixedAtOnce[at]
        if (net <= 0 || alone <= 0) { sum = -1; break }
        sum += alone / net
      }
      if (sum < 0) continue
      row = k[1] SUBSEP k[2] SUBSEP k[3] SUBSEP k[4]
      if (!(row in ceiling) || sum / k[4] > ceiling[row]) ceiling[row] = sum / k[4]
    }
    header = "algorithm,level,threads,spots,exit,wall_s,peak_rss_mb,spots_per_s,ms_per_spot_core,parallel_efficiency,aligned_over_standard,fs,instructions,machine_ceiling,share_of_ceiling"
    print header > table
    printf "%-14s %5s %7s %6s %4s %9s %9s %9s %11s %10s %9s %6s %10s %8s %7s\n", "algorithm", "level", "threads", "spots", "exit", \
      "wall [s]", "rss [MB]", "spots/s", "ms/spot/c", "par. eff.", "al./std.", "fs", "instr [M]", "ceiling", "share"
    for (i = 1; i <= rows; i++) {
      split(order[i], k, SUBSEP)
      algorithm = k[1]; fs = k[2]; level = k[3]; n = k[4]; key = order[i]
      ok = !(key in failed)
      net = best[key] - fixedCost(algorithm, fs, n)
      rate = ""; perSpot = ""; efficiency = ""; ratio = ""; count = ""; limit = ""; share = ""
      if (!ok) code[key] = failed[key]
      if (level == "fixed" && (key in instructions)) count = instructions[key]
      if (ok && level != "fixed" && best[key] > 0) rate = spots[key] / best[key]
      if (ok && level != "fixed" && net > 0) {
        perSpot = 1000 * net * n / spots[key]
        one = algorithm SUBSEP fs SUBSEP level SUBSEP 1
        if ((one in best) && !(one in failed)) efficiency = (best[one] - fixedCost(algorithm, fs, 1)) / (n * net)
        if (algorithm ~ /^aligned/) {
          stdName = algorithm; sub(/^aligned/, "standard", stdName)
          std = stdName SUBSEP fs SUBSEP level SUBSEP n
          stdNet = best[std] - fixedCost(stdName, fs, n)
          if ((std in best) && !(std in failed) && stdNet > 0) ratio = net / stdNet
        }
        if (n > 1 && (key in ceiling)) {
          limit = ceiling[key]
          if (efficiency != "") share = efficiency / limit
        }
      }
      printf "%-14s %5s %7s %6s %4s %9.2f %9.1f %9s %11s %10s %9s %6s %10s %8s %7s\n", algorithm, level, n, spots[key], \
        code[key], best[key], rss[key], cell(rate, "%.1f"), cell(perSpot, "%.3f"), cell(efficiency, "%.2f"), \
        cell(ratio, "%.2f"), fs, count == "" ? "" : sprintf("%.1f", count / 1e6), \
        level == "fixed" || n == 1 ? "" : cell(limit, "%.2f"), level == "fixed" || n == 1 ? "" : cell(share, "%.2f")
      printf "%s,%s,%s,%s,%s,%.3f,%.1f,%s,%s,%s,%s,%s,%s,%s,%s\n", algorithm, level, n, spots[key], code[key], best[key], \
        rss[key], rate == "" ? "" : sprintf("%.2f", rate), perSpot == "" ? "" : sprintf("%.4f", perSpot), \
        efficiency == "" ? "" : sprintf("%.3f", efficiency), ratio == "" ? "" : sprintf("%.3f", ratio), fs, count, \
        limit == "" ? "" : sprintf("%.3f", limit), share == "" ? "" : sprintf("%.3f", share) > table
    }
  }' "$raw"
echo
echo "Level \"fixed\": one spot, the fixed cost of a request; instructions on one thread (--callgrind)."
echo "ceiling: N one-thread runs at once over N times one alone (net rates); share: par. eff. / ceiling."
echo "Table: $table (every run: $raw)"
