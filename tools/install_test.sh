#!/usr/bin/env bash
# The install as a service host gets it, one check per call:
# - moved BUILD_DIR REQUEST_BUILDER [PYTHON]: `cmake --install` into a temporary prefix, which
#   install_manifest.txt must list whole, the tree then moved elsewhere, and a small request run
#   through the program there, which must log through the logger.config beside it; then `cpack -G
#   DEB`, whose file list must be exactly the install's, whose dependencies are dpkg-shlibdeps' with
#   their least versions, and whose unpacked program must run the same request. With PYTHON (an
#   interpreter with numpy, scipy and protobuf) the installed Python package also reads the result.
# - python-prefix BUILD_DIR: `cmake --install` for the prefixes /usr/local (the README's) and /usr
#   into a DESTDIR; Debian's /usr/bin/python3, without PYTHONPATH, must import the package from the
#   folder that it searches under the prefix, that folder looked up in the DESTDIR tree. Without an
#   interpreter to ask, the package goes to lib/python3/dist-packages.
# - version SOURCE_DIR: the project configured with another VERSION in project(): the Debian
#   package's version must follow it.
# - dpkg BUILD_DIR: as root, the Debian package installed into this very system with dpkg -i, its
#   Python package imported by root (which writes byte code), its prerm run once without py3clean
#   (which must remove the byte code itself), imported again, then removed with dpkg -r: nothing of
#   it may be left. The system is left as it was found, also when the test fails or is stopped.
# A check that cannot run here (no /usr/bin/python3 with numpy, scipy and protobuf; not root; no
# dpkg; the package or one of its files already on the system) says why and exits with 77.
# usage: install_test.sh moved|python-prefix|version|dpkg DIR [REQUEST_BUILDER [PYTHON]]
set -euo pipefail
mode=$1 build=$2
cmake=${CMAKE_COMMAND:-cmake} cpack=${CPACK_COMMAND:-cpack}
source_dir=${PPB_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
package=proton-pencil-beam
scratch=$(mktemp -d)
cleanup() { rm -rf "$scratch"; }
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIPPED: $*"; exit 77; }

# The Debian package of the build, made in the scratch folder; its path in $deb.
make_package() {
  "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" > "$scratch/cpack.log" ||
    { cat "$scratch/cpack.log"; fail "cpack -G DEB failed"; }
  deb=$(ls "$scratch"/package/*.deb)
}

# Debian's interpreter, the one a service host's scripts run, with what the package imports.
need_debian_python() {
  [ -x /usr/bin/python3 ] || skip "no /usr/bin/python3 to import the installed package with"
  /usr/bin/python3 -c 'import numpy, scipy.sparse, google.protobuf' 2> /dev/null ||
    skip "/usr/bin/python3 lacks python3-numpy, python3-scipy or python3-protobuf"
}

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
# it, and the Python package's modules with the generated contracts module, the package in $1.
expected_files() {
  printf '%s\n' bin/ProtonPencilBeam lib/proton-pencil-beam/ProtonPencilBeam lib/proton-pencil-beam/logger.config \
    "$1/ppbdose/HalvornContracts_pb2.py"
  for module in "$source_dir"/python/ppbdose/*.py; do
    echo "$1/ppbdose/$(basename "$module")"
  done
}

moved() {
  local builder=$1 python=${2:-}
  mkdir "$scratch/run"
  "$builder" dose "$scratch/run/water.req" --voxel 4 --single-spot --level 0 > /dev/null
  # A temporary prefix is searched by no interpreter: the package goes to the folder without a
  # Python version, as under /usr.
  expected_files lib/python3/dist-packages | sort > "$scratch/expected"

  # cmake --install, then the tree moved: nothing may point back into the prefix or the build.
  "$cmake" --install "$build" --prefix "$scratch/prefix" > "$scratch/install.log"
  # install_manifest.txt names every file installed, the link too: an uninstall by it leaves nothing.
  sed "s|^$scratch/prefix/||" "$build/install_manifest.txt" | sort > "$scratch/manifest"
  diff "$scratch/expected" "$scratch/manifest" || fail "install_manifest.txt does not list the files installed"
  mv "$scratch/prefix" "$scratch/moved"
  local root=$scratch/moved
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
  make_package
  echo "$ dpkg-deb -c $(basename "$deb")"
  dpkg-deb -c "$deb" | tee "$scratch/contents"
  awk '$1 !~ /^d/ { sub(/^\.\/usr\//, "", $6); print $6 }' "$scratch/contents" | sort > "$scratch/packaged"
  diff "$scratch/expected" "$scratch/packaged" || fail "the package holds other files than the install"
  grep -Eq '^-rwxr-xr-x root/root .* \./usr/lib/proton-pencil-beam/ProtonPencilBeam$' "$scratch/contents" ||
    fail "the program is not an executable of root's"
  grep -Eq '^lrwxrwxrwx root/root .* \./usr/bin/ProtonPencilBeam -> \.\./lib/proton-pencil-beam/ProtonPencilBeam$' \
    "$scratch/contents" || fail "usr/bin/ProtonPencilBeam is not the link to the program"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  # dpkg-shlibdeps names each library's package with the least version that has the symbols used.
  for library in libprotobuf32 libboost-filesystem1.74.0 libgomp1 libstdc++6 libc6; do
    [[ ", $depends" == *", $library (>= "* ]] ||
      fail "the package does not depend on $library with a least version"
  done
  dpkg-deb -x "$deb" "$scratch/unpacked"
  run_installed "$scratch/unpacked/usr/bin/ProtonPencilBeam" unpacked
  cmp "$scratch/run/installed.pb" "$scratch/run/unpacked.pb" || fail "the two installs computed different doses"
}

python_prefix() {
  # Without an interpreter to ask: the folder that names no Python version, and a word on PYTHONPATH.
  echo "$ (no python3) DESTDIR=$scratch/none cmake -P cmake/InstallPythonPackage.cmake for /usr/local"
  DESTDIR=$scratch/none "$cmake" -DCMAKE_INSTALL_PREFIX=/usr/local -DPPB_INSTALL_PYTHON="$scratch/no-python3" \
    -DPPB_INSTALL_FOLDER_SCRIPT="$source_dir/python/install_folder.py" \
    -DPPB_PYTHON_PACKAGE_FILES="$source_dir/python/ppbdose/__init__.py" \
    -P "$source_dir/cmake/InstallPythonPackage.cmake" | tee "$scratch/none.log"
  [ -f "$scratch/none/usr/local/lib/python3/dist-packages/ppbdose/__init__.py" ] ||
    fail "without python3 the package is not in lib/python3/dist-packages"
  grep -q 'PYTHONPATH=/usr/local/lib/python3/dist-packages$' "$scratch/none.log" ||
    fail "without python3 the install does not say to set PYTHONPATH"

  need_debian_python
  local prefix root init folder
  for prefix in /usr/local /usr; do
    root=$scratch/destdir${prefix//\//-}
    echo "$ DESTDIR=$root cmake --install $build --prefix $prefix"
    DESTDIR=$root "$cmake" --install "$build" --prefix "$prefix"
    init=$(cd "$root" && find . -path '*/ppbdose/__init__.py')
    [ "$(wc -l <<<"$init")" -eq 1 ] && [ -n "$init" ] || fail "the install under $prefix holds no one ppbdose package"
    folder=${init#.}
    folder=${folder%/ppbdose/__init__.py}
    expected_files "${folder#"$prefix"/}" | sort > "$scratch/expected"
    (cd "$root$prefix" && find . ! -type d | sed 's|^\./||' | sort) > "$scratch/installed"
    diff "$scratch/expected" "$scratch/installed" || fail "the install under $prefix holds other files than expected"
    # No PYTHONPATH, -E: the folders that /usr/bin/python3 searches by itself.
    (cd / && env -u PYTHONPATH -u PYTHONHOME PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -E - "$root" "$prefix" "$folder") <<'PYTHON'
import site, sys
root, prefix, installed = sys.argv[1:]
# The folders /usr/bin/python3 searches, in its order, with the site folders that it adds once they
# exist; those under the prefix are looked up in the DESTDIR tree, ahead of the system's own.
folders = [path for path in sys.path if path]
folders += [path for path in site.getsitepackages() if path not in folders]
under = [path for path in folders if path.startswith(prefix.rstrip("/") + "/")]
print(f"/usr/bin/python3 searches under {prefix}: {', '.join(under)}")
if installed not in under:
    sys.exit(f"FAIL: the package was installed in {installed}, which /usr/bin/python3 does not search")
sys.path[:0] = [root + path for path in under]
import ppbdose
if ppbdose.__file__ != f"{root}{installed}/ppbdose/__init__.py":
    sys.exit(f"FAIL: ppbdose imported from {ppbdose.__file__}, not from the install's {installed}")
print(f"{prefix}: /usr/bin/python3 imports ppbdose from {installed}/ppbdose")
PYTHON
  done
}

version() {
  # The project's version changed where project() sets it: as if its VERSION were 9.8.7.
  local source=$build  # this check's DIR is the source folder
  echo 'set(PROJECT_VERSION 9.8.7)
set(CMAKE_PROJECT_VERSION 9.8.7)
set(ProtonPencilBeamEngine_VERSION 9.8.7)' > "$scratch/version.cmake"
  "$cmake" -S "$source" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PROJECT_ProtonPencilBeamEngine_INCLUDE="$scratch/version.cmake" > "$scratch/configure.log" ||
    { cat "$scratch/configure.log"; fail "the project does not configure"; }
  local packaged
  packaged=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$scratch/build/CPackConfig.cmake")
  echo "project VERSION 9.8.7: the Debian package's version is $packaged"
  [ "$packaged" = 9.8.7 ] || fail "the Debian package's version is $packaged, not the project's 9.8.7"
}

# The package's files and folders as dpkg-deb lists them, one absolute path a line; folders end in /.
package_paths() {
  dpkg-deb -c "$deb" | awk '{ path = $6; sub(/^\./, "", path); if ($1 ~ /^d/ && path !~ /\/$/) path = path "/"; print path }'
}

debian_package() {
  [ "$(id -u)" -eq 0 ] || skip "not root: the test installs the Debian package into this system"
  local tool
  for tool in dpkg dpkg-deb dpkg-query; do
    command -v "$tool" > /dev/null || skip "no $tool on this machine"
  done
  need_debian_python
  local status
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2> /dev/null || true)
  [ -z "$status" ] || [ "$status" = not-installed ] ||
    skip "$package is on this system already ($status): the test would remove it"
  make_package
  package_paths > "$scratch/paths"
  local path
  folder=$(sed -n 's|^\(/usr/lib/python3[^/]*/dist-packages/ppbdose\)/__init__\.py$|\1|p' "$scratch/paths")
  [ -n "$folder" ] || fail "the package holds no ppbdose under /usr/lib/python3*/dist-packages"
  # The folders that were there before the package, which stay; every file of the package must be new.
  : > "$scratch/folders-before"
  while IFS= read -r path; do
    if [[ $path == */ ]]; then
      [ ! -d "$path" ] || echo "$path" >> "$scratch/folders-before"
    elif [ -e "$path" ] || [ -L "$path" ]; then
      skip "$path is on this system already, not as the package's: the test would remove it"
    fi
  done < "$scratch/paths"
  [ ! -e "$folder" ] || skip "$folder is on this system already: the test would remove it"

  # From here on the system may hold the package: whatever happens, it goes, with anything it left.
  touched=1
  trap 'cleanup_package; cleanup' EXIT
  echo "$ dpkg -i $(basename "$deb")"
  dpkg -i "$deb"
  echo "$ ls $folder/__pycache__   # compiled by postinst"
  ls "$folder/__pycache__" 2> /dev/null || echo "(none)"
  import_as_root
  # The package's prerm where python3 (and py3clean with it) went first: it removes the byte code itself.
  local tool
  mkdir "$scratch/bin"
  for tool in sh dpkg dpkg-query sed sort rm; do
    ln -s "$(command -v "$tool")" "$scratch/bin/$tool"
  done
  echo "$ PATH=(no py3clean) /var/lib/dpkg/info/$package.prerm remove"
  PATH=$scratch/bin "/var/lib/dpkg/info/$package.prerm" remove
  [ ! -e "$folder/__pycache__" ] || fail "prerm without py3clean left $folder/__pycache__"
  import_as_root
  dpkg -L "$package" > "$scratch/listed"
  echo "$ dpkg -r $package"
  dpkg -r "$package"
  echo "$ dpkg -L $package"
  dpkg -L "$package" 2>&1 || true
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2> /dev/null || true)
  [ -z "$status" ] || [ "$status" = not-installed ] || fail "$package is still known to dpkg: $status"
  # What dpkg listed, and the package's Python folder with any byte code: gone, but for the folders
  # that were there before.
  local left=0
  while IFS= read -r path; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    if [ -d "$path" ] && [ ! -L "$path" ] && grep -qxF "$path/" "$scratch/folders-before"; then
      continue
    fi
    echo "left behind: $path"
    left=1
  done < <( (grep -vx '/\.' "$scratch/listed"; echo "$folder") | sort -u)
  [ "$left" -eq 0 ] || fail "dpkg -r left files of the package behind"
  echo "$ ls -a $folder"
  ls -a "$folder" 2>&1 || true
  echo "nothing of $package is left"
}

# Imports the installed package as root from /, which writes its byte code where none is yet.
import_as_root() {
  echo "$ /usr/bin/python3 -c 'import ppbdose ...'   # as root, from /"
  (cd / && env -u PYTHONPATH -u PYTHONHOME /usr/bin/python3 -E -c \
    'import ppbdose, ppbdose.in_air, ppbdose.moments, ppbdose.physics; print(ppbdose.__file__)')
  ls "$folder/__pycache__"/*.pyc > /dev/null 2>&1 || fail "no byte code beside the installed modules: nothing to remove"
}

# Run by the exit trap once the package may have been on the system: removes what is left of it,
# the package and its Python folder ($folder, which was not there before).
touched=0 folder=
cleanup_package() {
  [ "$touched" -eq 1 ] || return 0
  local status
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2> /dev/null || true)
  if [ -n "$status" ] && [ "$status" != not-installed ]; then
    echo "removing $package after the test" >&2
    dpkg --purge "$package" > /dev/null 2>&1 || true
  fi
  [ ! -e "$folder" ] || { echo "removing $folder after the test" >&2; rm -rf "$folder"; }
}

case $mode in
moved) moved "${3:?usage: install_test.sh moved BUILD_DIR REQUEST_BUILDER [PYTHON]}" "${4:-}" ;;
python-prefix) python_prefix ;;
version) version ;;
dpkg) debian_package ;;
*) echo "usage: install_test.sh moved|python-prefix|version|dpkg DIR [REQUEST_BUILDER [PYTHON]]" >&2; exit 2 ;;
esac
