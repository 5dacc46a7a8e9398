#!/usr/bin/env bash
# The install as a service host gets it: `cmake --install` into a temporary prefix, the tree then
# moved elsewhere, and a small request run through the program there, which must log through the
# logger.config beside it; then `cpack -G DEB`, whose file list must be exactly the install's, and
# the program that the package unpacks to must run the same request. With PYTHON (an interpreter
# with numpy, scipy and protobuf) the installed Python package also reads the result.
# usage: install_test.sh BUILD_DIR REQUEST_BUILDER [PYTHON]
set -euo pipefail
build=$1 builder=$2 python=${3:-}
cmake=${CMAKE_COMMAND:-cmake} cpack=${CPACK_COMMAND:-cpack}
source_dir=${PPB_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir "$scratch/run"
"$builder" dose "$scratch/run/water.req" --voxel 4 --single-spot --level 0 > /dev/null

# Runs the beam dose of the request with the program at $1 from another current directory, prints
# its log, and requires the INFO line that only the installed logger.config asks for.
run_installed() {
  local program=$1 name=$2 status=0
  (cd / && "$program" ProtonPencilBeamAlgorithmAsBeamDose "$scratch/run" water.req "$name.pb") \
    > "$scratch/$name.log" 2>&1 || status=$?
  echo "$ $program ProtonPencilBeamAlgorithmAsBeamDose $scratch/run water.req $name.pb"
  cat "$scratch/$name.log"
  echo "exit $status"
  [ "$status" -eq 0 ] || fail "$program exited with $status"
  [ -s "$scratch/run/$name.pb" ] || fail "$program wrote no result"
  grep -q 'INFO ExecutableLibrary - Done with dose calculation\.' "$scratch/$name.log" ||
    fail "$program did not log at INFO: it found no logger.config beside it"
}

# The files of the install, one relative path a line: the program, its logger.config, the link to
# it, and the Python package's modules with the generated contracts module.
expected_files() {
  printf '%s\n' bin/ProtonPencilBeam lib/proton-pencil-beam/ProtonPencilBeam lib/proton-pencil-beam/logger.config \
    lib/python3/dist-packages/ppbdose/HalvornContracts_pb2.py
  for module in "$source_dir"/python/ppbdose/*.py; do
    echo "lib/python3/dist-packages/ppbdose/$(basename "$module")"
  done
}
expected_files | sort > "$scratch/expected"

# cmake --install, then the tree moved: nothing may point back into the prefix or the build.
"$cmake" --install "$build" --prefix "$scratch/prefix" > "$scratch/install.log"
mv "$scratch/prefix" "$scratch/moved"
root=$scratch/moved
(cd "$root" && find . ! -type d | sed 's|^\./||' | sort) > "$scratch/installed"
diff "$scratch/expected" "$scratch/installed" || fail "the install holds other files than expected"
[ "$(readlink "$root/bin/ProtonPencilBeam")" = ../lib/proton-pencil-beam/ProtonPencilBeam ] ||
  fail "bin/ProtonPencilBeam is not the relative link to the program"
run_installed "$root/bin/ProtonPencilBeam" installed
if [ -n "$python" ]; then
  PYTHONPATH=$root/lib/python3/dist-packages PYTHONDONTWRITEBYTECODE=1 "$python" - "$root" "$scratch/run/installed.pb" <<'PYTHON'
import sys
import ppbdose
if not ppbdose.__file__.startswith(sys.argv[1]):
    sys.exit(f"ppbdose imported from {ppbdose.__file__}, not from the install")
dose = ppbdose.read_beam_dose(sys.argv[2]).dose
print(f"ppbdose from the install: beam dose of shape {dose.shape}, largest {dose.max():.4g}")
if not dose.max() > 0:
    sys.exit("the beam dose read through the installed package is empty")
PYTHON
else
  echo "no python3 with numpy, scipy and protobuf: the installed Python package was not imported"
fi

# The Debian package: the same files under /usr, owned by root, with the run-time dependencies.
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" > "$scratch/cpack.log" ||
  { cat "$scratch/cpack.log"; fail "cpack -G DEB failed"; }
deb=$(ls "$scratch"/package/*.deb)
echo "$ dpkg-deb -c $(basename "$deb")"
dpkg-deb -c "$deb" | tee "$scratch/contents"
awk '$1 !~ /^d/ { sub(/^\.\/usr\//, "", $6); print $6 }' "$scratch/contents" | sort > "$scratch/packaged"
diff "$scratch/expected" "$scratch/packaged" || fail "the package holds other files than the install"
grep -Eq '^-rwxr-xr-x root/root .* \./usr/lib/proton-pencil-beam/ProtonPencilBeam$' "$scratch/contents" ||
  fail "the program is not an executable of root's"
grep -Eq '^lrwxrwxrwx root/root .* \./usr/bin/ProtonPencilBeam -> \.\./lib/proton-pencil-beam/ProtonPencilBeam$' \
  "$scratch/contents" || fail "usr/bin/ProtonPencilBeam is not the link to the program"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libprotobuf32 libboost-filesystem1.74.0 libgomp1; do
  grep -q "$library" <<<"$depends" || fail "the package does not depend on $library"
done
dpkg-deb -x "$deb" "$scratch/unpacked"
run_installed "$scratch/unpacked/usr/bin/ProtonPencilBeam" unpacked
cmp "$scratch/run/installed.pb" "$scratch/run/unpacked.pb" || fail "the two installs computed different doses"
