#!/usr/bin/env bash
# Times whole requests through the program, started as the calling service starts it: both
# algorithms on the water box field at several decomposition levels and thread counts
# (OMP_NUM_THREADS), and the fixed cost of a request (material tables, IDD folder, patient model)
# from a request of one spot. Wall time and peak resident memory come from the request builder's
# launcher (fork/exec and wait4). Prints a table and writes it as CSV.
#
#   bash bench/run_requests.sh [--levels "0 2 5"] [--threads "1 2 4 8"] [--layers 6]
#                              [--field-size 100] [--repeat 1] [--doses "spot beam"]
#                              [--out build/bench-requests]
#
# --doses: which algorithm names run: "spot" the spot-dose names (the default), "beam" the
# beam-dose names, "spot beam" both.
#
# Columns: spots/s over the whole run; ms per spot per core = (wall - fixed cost) x threads /
# spots; parallel efficiency = net time on 1 thread / (threads x net time); aligned/standard =
# net time of the aligned algorithm over the standard one at the same level, threads and kind of
# dose ("/beam" marks the beam-dose names). With --repeat N each row keeps the fastest of N runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

levels="0 2 5"
threads="1 2 4 8"
layers=6
field=100
spacing=5
repeat=1
doses=spot
out=$root/build/bench-requests
while [ $# -gt 0 ]; do
  case $1 in
    --levels) levels=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --layers) layers=$2; shift 2 ;;
    --field-size) field=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --doses) doses=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: bash bench/run_requests.sh [--levels LIST] [--threads LIST] [--layers N] [--field-size MM] [--repeat N] [--doses \"spot beam\"] [--out DIR]" >&2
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
case $out in /*) ;; *) out=$root/$out ;; esac

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target ProtonPencilBeam request_builder >/dev/null
tool=$root/build/tools/request_builder/request_builder
program=$root/build/ProtonPencilBeam/ProtonPencilBeam
work=$out/work
rm -rf "$work"
mkdir -p "$work"

echo "Requests (water box, 2 mm voxels):"
(
  cd "$work"
  for level in $levels; do
    "$tool" dose "field-$level.req" --level "$level" --layers "$layers" --field-size "$field" --spot-spacing "$spacing"
  done
  "$tool" dose single.req --single-spot --level 0
) | sed 's/^/  /'
per_side=$((field / spacing + 1))
spots=$((layers * per_side * per_side))
echo "Machine: $(nproc) cores; $(uname -m)"
echo

raw=$out/runs.csv
echo "algorithm,level,threads,spots,exit,seconds,peak_rss_mb" >"$raw"
# Runs one request; appends a row of the raw table. The spot-dose file goes right away: the
# benchmark measures time, and the files of a large field fill a disk quickly.
measure() {
  local algorithm=$1 request=$2 level=$3 count=$4 nthreads=$5 run report code seconds rss
  for ((run = 1; run <= repeat; run++)); do
    report=$(OMP_NUM_THREADS=$nthreads "$tool" launch --log "$work/run.log" -- \
      "$program" "$algorithm" "$work" "$request" result.pb)
    read -r code _ seconds rss <<<"$report"
    echo "$algorithm,$level,$nthreads,$count,${code#exit=},${seconds#seconds=},${rss#peak_rss_mb=}" >>"$raw"
    rm -f "$work/result.pb" "$work/result.pb.bin"
  done
}

for algorithm in "${algorithms[@]}"; do
  measure "$algorithm" single.req fixed 1 1
  for level in $levels; do
    for n in $threads; do
      measure "$algorithm" "field-$level.req" "$level" "$spots" "$n"
    done
  done
done

table=$out/requests.csv
awk -F, -v table="$table" '
  function name(a) { return (a ~ /Aligned/ ? "aligned" : "standard") (a ~ /BeamDose/ ? "/beam" : "") }
  function cell(v, f) { return v == "" ? "n/a" : sprintf(f, v) }
  NR == 1 { next }
  {
    key = name($1) SUBSEP $2 SUBSEP $3
    if (!(key in best) || $6 + 0 < best[key]) { best[key] = $6 + 0; rss[key] = $7 + 0; code[key] = $5 }
    if ($5 != 0) failed[key] = $5
    spots[key] = $4
    if (!(key in seen)) { seen[key] = 1; order[++rows] = key }
  }
  END {
    header = "algorithm,level,threads,spots,exit,wall_s,peak_rss_mb,spots_per_s,ms_per_spot_core,parallel_efficiency,aligned_over_standard"
    print header > table
    printf "%-14s %5s %7s %6s %4s %9s %9s %9s %11s %10s %9s\n", "algorithm", "level", "threads", "spots", "exit", \
      "wall [s]", "rss [MB]", "spots/s", "ms/spot/c", "par. eff.", "al./std."
    for (i = 1; i <= rows; i++) {
      split(order[i], k, SUBSEP)
      algorithm = k[1]; level = k[2]; n = k[3]; key = order[i]
      ok = !(key in failed)
      fixed = best[algorithm SUBSEP "fixed" SUBSEP 1]
      net = best[key] - fixed
      rate = ""; perSpot = ""; efficiency = ""; ratio = ""
      if (!ok) code[key] = failed[key]
      if (ok && level != "fixed" && best[key] > 0) rate = spots[key] / best[key]
      if (ok && level != "fixed" && net > 0) {
        perSpot = 1000 * net * n / spots[key]
        one = algorithm SUBSEP level SUBSEP 1
        if ((one in best) && !(one in failed)) efficiency = (best[one] - fixed) / (n * net)
        if (algorithm ~ /^aligned/) {
          stdName = algorithm; sub(/^aligned/, "standard", stdName)
          std = stdName SUBSEP level SUBSEP n
          stdNet = best[std] - best[stdName SUBSEP "fixed" SUBSEP 1]
          if ((std in best) && !(std in failed) && stdNet > 0) ratio = net / stdNet
        }
      }
      printf "%-14s %5s %7s %6s %4s %9.2f %9.1f %9s %11s %10s %9s\n", algorithm, level, n, spots[key], code[key], \
        best[key], rss[key], cell(rate, "%.1f"), cell(perSpot, "%.3f"), cell(efficiency, "%.2f"), cell(ratio, "%.2f")
      printf "%s,%s,%s,%s,%s,%.3f,%.1f,%s,%s,%s,%s\n", algorithm, level, n, spots[key], code[key], best[key], rss[key], \
        rate == "" ? "" : sprintf("%.2f", rate), perSpot == "" ? "" : sprintf("%.4f", perSpot), \
        efficiency == "" ? "" : sprintf("%.3f", efficiency), ratio == "" ? "" : sprintf("%.3f", ratio) > table
    }
  }' "$raw"
echo
echo "Level \"fixed\": one spot on one thread, the fixed cost of a request. Table: $table (every run: $raw)"
