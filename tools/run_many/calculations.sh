# shellcheck shell=bash
# The calculations of a list, laid out in an output folder, and the summary of their runs: the
# pieces that the local runner (run_many.sh) and the Slurm job array (tools/slurm/submit.sh) share,
# so that both read a list, run a calculation and judge its result in the same way.
# Sourced, not run.
#
# The output folder OUT:
#   OUT/calculations.tsv  one line a calculation: number, algorithm name, absolute request path
#   OUT/settings          the program and OMP_NUM_THREADS of every run (bash assignments)
#   OUT/runs/N/           calculation N's results: result.pb, result.pb.bin, output.log, row
#   OUT/summary.tsv       one row a calculation, written when all have ended

# The names whose result comes with a spot-dose file, RESULT.bin.
ppb_writes_spot_dose_file() {
  case $1 in
    ProtonPencilBeamAlgorithmAsSpotDose | ProtonPencilBeamAlgorithm | ProtonPencilBeamAlignedAlgorithmAsSpotDose) return 0 ;;
    *) return 1 ;;
  esac
}

# ppb_parse_options USAGE "VALUED..." "FLAGS..." ARGUMENT...: "--name value" for a valued name and
# "--name" for a flag set the variable of that name (dashes as underscores; a flag to 1); -h or
# --help prints USAGE and exits with 0, anything else that starts with a dash exits with 2. The
# arguments after the options are left in the array ppb_arguments.
ppb_parse_options() {
  local usage=$1 valued=" $2 " flags=" $3 " name
  shift 3
  while [ $# -gt 0 ]; do
    name=${1#--}
    case $1 in
      -h | --help) echo "$usage"; exit 0 ;;
      -*) ;;
      *) break ;;
    esac
    if [[ $valued == *" $name "* ]]; then
      [ $# -ge 2 ] || { echo "$1 needs a value" >&2; echo "$usage" >&2; exit 2; }
      printf -v "${name//-/_}" '%s' "$2"
      shift 2
    elif [[ $flags == *" $name "* ]]; then
      printf -v "${name//-/_}" '%s' 1
      shift
    else
      echo "unknown option $1" >&2
      echo "$usage" >&2
      exit 2
    fi
  done
  ppb_arguments=("$@")
}

ppb_absolute_path() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s/%s\n' "$(pwd)" "$1" ;;
  esac
}

# ppb_prepare LIST OUT PROGRAM THREADS: checks the list and writes OUT's calculations.tsv,
# settings and one folder a calculation. A list line holds an algorithm name, blanks, and the
# request's path (which may hold blanks), relative to the list's own folder unless absolute;
# blank lines and lines starting with # are skipped. Prints the number of calculations; on a
# list it cannot use, says why on standard error and returns 2, having written nothing.
ppb_prepare() {
  local list=$1 out=$2 program=$3 threads=$4 list_folder line number=0 count=0 algorithm request
  local -a table=()
  if [ ! -f "$list" ] || [ ! -r "$list" ]; then
    echo "cannot read the list of calculations $list" >&2
    return 2
  fi
  if [ -e "$out" ] && [ -n "$(ls -A "$out" 2>/dev/null)" ]; then
    echo "the output folder $out is not empty: give every set of runs a new one" >&2
    return 2
  fi
  if [ ! -x "$program" ] || [ -d "$program" ]; then
    echo "no program at $program (build it, or give --program PATH)" >&2
    return 2
  fi
  case $threads in
    '' | *[!0-9]* | 0) echo "the threads per run must be a whole number from 1 up, not '$threads'" >&2
                       return 2 ;;
  esac
  list_folder=$(cd "$(dirname "$list")" && pwd)
  while IFS= read -r line || [ -n "$line" ]; do
    number=$((number + 1))
    line=${line%$'\r'}
    # Trimmed of blanks at either end.
    line=${line#"${line%%[![:space:]]*}"}
    line=${line%"${line##*[![:space:]]}"}
    case $line in '' | '#'*) continue ;; esac
    algorithm=${line%%[[:space:]]*}
    request=${line#"$algorithm"}
    request=${request#"${request%%[![:space:]]*}"}
    if [ -z "$request" ]; then
      echo "$list line $number: expected an algorithm name and a request path, found '$line'" >&2
      return 2
    fi
    case $request in /*) ;; *) request=$list_folder/$request ;; esac
    count=$((count + 1))
    table+=("$count"$'\t'"$algorithm"$'\t'"$request")
  done <"$list"
  if [ "$count" -eq 0 ]; then
    echo "$list holds no calculation" >&2
    return 2
  fi
  mkdir -p "$out/runs" || return 2
  printf '%s\n' "${table[@]}" >"$out/calculations.tsv"
  printf 'program=%q\nthreads=%q\n' "$program" "$threads" >"$out/settings"
  for ((number = 1; number <= count; number++)); do
    mkdir -p "$out/runs/$number"
  done
  echo "$count"
}

# ppb_summarize OUT: writes OUT/summary.tsv from the rows the runs left, prints it as a table and
# returns 0 when every calculation ended with 0 and its result files, 1 otherwise. A calculation
# without a row never ran to its end (its task was cancelled, or the node went away).
ppb_summarize() {
  local out=$1 number algorithm request failed=0
  {
    printf 'run\talgorithm\trequest\texit\tseconds\tresult\tresult.bin\tstatus\n'
    while IFS=$'\t' read -r number algorithm request; do
      if [ -s "$out/runs/$number/row" ]; then
        cat "$out/runs/$number/row"
      else
        printf '%s\t%s\t%s\t-\t-\t-\t-\tnot run\n' "$number" "$algorithm" "$request"
      fi
    done <"$out/calculations.tsv"
  } >"$out/summary.tsv"
  awk -F '\t' '{ for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > width[i]) width[i] = length($i) } }
               NF > columns { columns = NF }
               END { for (r = 1; r <= NR; r++) {
                       line = ""
                       for (i = 1; i <= columns; i++)
                         line = line (i < columns ? sprintf("%-" width[i] "s  ", cell[r, i]) : cell[r, i])
                       print line } }' "$out/summary.tsv"
  failed=$(awk -F '\t' 'NR > 1 && $8 != "ok" { n++ } END { print n + 0 }' "$out/summary.tsv")
  if [ "$failed" -gt 0 ]; then
    echo "$failed of $(($(wc -l <"$out/summary.tsv") - 1)) calculations failed; table in $out/summary.tsv"
    return 1
  fi
  echo "all $(($(wc -l <"$out/summary.tsv") - 1)) calculations ended with 0 and their results; table in $out/summary.tsv"
}
