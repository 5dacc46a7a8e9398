# shellcheck shell=bash
# The calculations of a list, laid out in an output folder, and the summary of their runs: the
# pieces that the local runner (run_many.sh) and the Slurm job array (tools/slurm/submit.sh) share,
# so that both read a list, run a calculation and judge its result in the same way.
# Sourced, not run.
#
# The output folder OUT:
#   OUT/calculations.tsv  one line a calculation: number, algorithm name, absolute request path
#                         (names escaped as ppb_escape does)
#   OUT/settings          the program, OMP_NUM_THREADS and time limit of every run (bash assignments)
#   OUT/runs/N/           calculation N's results: result.pb, result.pb.bin, output.log, row
#   OUT/summary.tsv       one row a calculation, written when all have ended

# Whatever the caller's environment holds, cd goes where it is told and prints nothing.
unset CDPATH

# EPOCHREALTIME, for the times of a run without starting a process.
if ((BASH_VERSINFO[0] < 5)); then
  echo "the runner's scripts need bash 5.0 or later, not $BASH_VERSION" >&2
  exit 2
fi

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

# ppb_absolute_path VAR PATH: PATH made absolute against the current folder, into VAR. Every
# character of it kept, a newline at its end too (a command substitution would drop it).
ppb_absolute_path() {
  case $2 in
    /*) printf -v "$1" '%s' "$2" ;;
    *) printf -v "$1" '%s/%s' "$PWD" "$2" ;;
  esac
}

# ppb_escape VAR TEXT: TEXT as a table cell or a line of output shows it, into VAR: a backslash as
# \\, a tab as \t, a newline as \n, a carriage return as \r and every other control character as
# \xHH, so that a name can neither shift a row's columns, nor end a line, nor reach a terminal raw.
# printf '%b' turns it back.
ppb_escape() {
  local text=$2 escaped= char i LC_ALL=C
  if [[ $text != *[[:cntrl:]\\]* ]]; then
    printf -v "$1" '%s' "$text"
    return
  fi
  for ((i = 0; i < ${#text}; i++)); do
    char=${text:i:1}
    case $char in
      '\') escaped+='\\' ;;
      $'\t') escaped+='\t' ;;
      $'\n') escaped+='\n' ;;
      $'\r') escaped+='\r' ;;
      [[:cntrl:]]) printf -v char '\\x%02x' "'$char"; escaped+=$char ;;
      *) escaped+=$char ;;
    esac
  done
  printf -v "$1" '%s' "$escaped"
}

# ppb_tick: waits a fifth of a second, without starting a process: a read with a time limit from
# a pipe that this shell holds open for writing too, so that nothing ever comes.
ppb_tick() {
  [ -n "${ppb_tick_pipe:-}" ] || exec {ppb_tick_pipe}<> <(:)
  read -r -t 0.2 -u "$ppb_tick_pipe" _ || :
}

# ppb_whole_number OPTION VALUE: whether VALUE is a whole number from 1 up (at most 9 digits, no
# leading zero, which bash would read as octal); if not, says so for OPTION and returns 2.
ppb_whole_number() {
  local shown
  [[ $2 =~ ^[1-9][0-9]{0,8}$ ]] && return 0
  ppb_escape shown "$2"
  echo "$1 takes a whole number from 1 up, not '$shown'" >&2
  return 2
}

# ppb_prepare LIST OUT PROGRAM THREADS TIMEOUT: checks the list and writes OUT's calculations.tsv,
# settings and one folder a calculation; OUT and PROGRAM are absolute, THREADS and TIMEOUT (empty
# for none) checked. A list line holds an algorithm name, blanks, and the request's path (which may
# hold blanks), relative to the list's own folder unless absolute; blank lines and lines starting
# with # are skipped. Prints the number of calculations; on a list it cannot use, says why on
# standard error and returns 2, having written nothing.
ppb_prepare() {
  local list=$1 out=$2 program=$3 threads=$4 timeout=$5 list_folder line number=0 count=0
  local algorithm request shown
  local -a table=()
  ppb_escape shown "$list"
  if [ ! -f "$list" ] || [ ! -r "$list" ]; then
    echo "cannot read the list of calculations $shown" >&2
    return 2
  fi
  if [ -e "$out" ] && [ -n "$(ls -A -- "$out" 2>/dev/null)" ]; then
    ppb_escape out "$out"
    echo "the output folder $out is not empty: give every set of runs a new one" >&2
    return 2
  fi
  if [ ! -x "$program" ] || [ -d "$program" ]; then
    ppb_escape program "$program"
    echo "no program at $program (build it, or give --program PATH)" >&2
    return 2
  fi
  # The list's folder as written, a newline at the end of its name kept.
  case $list in
    */*) list_folder=${list%/*} ;;
    *) list_folder=. ;;
  esac
  [ -n "$list_folder" ] || list_folder=/
  [ "$list_folder" != . ] || list_folder=$PWD
  ppb_absolute_path list_folder "$list_folder"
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
      ppb_escape line "$line"
      echo "$shown line $number: expected an algorithm name and a request path, found '$line'" >&2
      return 2
    fi
    case $request in /*) ;; *) request=${list_folder%/}/$request ;; esac
    count=$((count + 1))
    ppb_escape algorithm "$algorithm"
    ppb_escape request "$request"
    table+=("$count"$'\t'"$algorithm"$'\t'"$request")
  done <"$list"
  if [ "$count" -eq 0 ]; then
    echo "$shown holds no calculation" >&2
    return 2
  fi
  mkdir -p -- "$out/runs" || return 2
  printf '%s\n' "${table[@]}" >"$out/calculations.tsv"
  printf 'program=%q\nthreads=%q\ntimeout=%q\n' "$program" "$threads" "$timeout" >"$out/settings"
  for ((number = 1; number <= count; number++)); do
    mkdir -p -- "$out/runs/$number"
  done
  echo "$count"
}

# ppb_summarize OUT: writes OUT/summary.tsv from the rows the runs left, prints it as a table and
# returns 0 when every calculation ended with 0 and its result files, 1 otherwise. A calculation
# without a row never ran to its end (its task was cancelled, or the node went away). Every name
# in a row is escaped (ppb_escape), so a row has its 8 columns and the status is the 8th; a row
# that has not is counted as not ok.
ppb_summarize() {
  local out=$1 number algorithm request shown
  {
    printf 'run\talgorithm\trequest\texit\tseconds\tresult\tresult.bin\tstatus\n'
    while IFS=$'\t' read -r number algorithm request; do
      if [ -s "$out/runs/$number/row" ]; then
        cat -- "$out/runs/$number/row"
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
                       print line } }' <"$out/summary.tsv"
  # "not moved, results in FOLDER" and "killed by signal S" are counted under their first words.
  local verdict judged
  verdict=$(awk -F '\t' '
    NR == 1 { next }
    { total++; if (NF == 8 && $8 == "ok") next
      status = NF == 8 ? $8 : "a broken row"
      sub(/,.*/, "", status); sub(/ [0-9]+$/, "", status)
      if (!(status in count)) order[++kinds] = status
      count[status]++; bad++ }
    END { if (bad == 0) { print "all " total " calculations ended with 0 and their results"; exit 0 }
          line = ""
          for (k = 1; k <= kinds; k++) line = line (k > 1 ? ", " : "") count[order[k]] " " order[k]
          print bad " of " total " calculations not ok (" line ")"
          exit 1 }' <"$out/summary.tsv")
  judged=$?
  ppb_escape shown "$out/summary.tsv"
  echo "$verdict; table in $shown"
  return "$judged"
}
