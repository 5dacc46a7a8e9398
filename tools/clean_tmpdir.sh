#!/usr/bin/env bash
# Runs a command (the test suite) with TMPDIR a new, empty folder of its own under TMPDIR (else
# /tmp), and fails when the command leaves anything in it: a test that leaves its files behind
# fills the temporary folder of a machine that runs the tests day after day, and no test of its own
# would notice. What is left is named on standard error, and the folder is removed however the
# command ends: with its exit code, by a signal to the session, or with a caller that has stopped
# reading. A stop signal to this script alone takes effect once the command has ended.
# Exit code: the command's when it fails (128 + N when this script got signal N); 1 when it succeeds
# but leaves something, or removes the folder itself, or when no folder can be made (the command is
# then not run); else 0.
# usage: clean_tmpdir.sh COMMAND [ARGUMENT...]
set -u
if [ $# -eq 0 ]; then
    echo "usage: clean_tmpdir.sh COMMAND [ARGUMENT...]" >&2
    exit 2
fi
# A write to a reader that has gone fails instead of ending the script before it has cleaned up. A
# handler, unlike an ignored signal, is not handed down to the command.
trap ':' PIPE
base=${TMPDIR:-/tmp}
# The command's processes work in folders of their own: a relative TMPDIR would name another there.
case $base in
    /*) ;;
    *) base=$PWD/$base ;;
esac
if ! folder=$(mktemp -d -- "$base/ppb-tests.XXXXXX"); then
    echo "clean_tmpdir.sh: no temporary folder could be made in ${base@Q}; nothing was run" >&2
    exit 1
fi
# A folder left without the right to enter it is removed too.
trap 'chmod -R u+rwx -- "$folder" 2>/dev/null; rm -rf -- "$folder"' EXIT
for signal in HUP INT QUIT TERM; do
    # shellcheck disable=SC2064  # the code is fixed here, per signal
    trap "exit $((128 + $(kill -l "$signal")))" "$signal"
done

TMPDIR=$folder "$@"
status=$?

if [ ! -d "$folder" ]; then
    echo "clean_tmpdir.sh: the command removed its temporary folder ${folder@Q}" >&2
    [ "$status" -ne 0 ] || status=1
    exit "$status"
fi
# Every name quoted as the shell would read it back, so that no name can fake a line of the list.
count=0
while IFS= read -r -d '' path; do
    if [ "$count" -eq 0 ]; then
        echo "clean_tmpdir.sh: the command left these in its temporary folder ${folder@Q}:" >&2
    fi
    count=$((count + 1))
    if [ "$count" -le 50 ]; then
        printf '  %q\n' "${path#"$folder"/}" >&2
    fi
done < <(find "$folder" -mindepth 1 -print0)
if [ "$count" -gt 50 ]; then
    echo "  and $((count - 50)) more" >&2
fi
if [ "$count" -gt 0 ] && [ "$status" -eq 0 ]; then
    status=1
fi
exit "$status"
