#!/usr/bin/env bash
# The install as a service host gets it, one check per call:
# - moved BUILD_DIR REQUEST_BUILDER [PYTHON]: `cmake --install` into a temporary prefix, the tree
#   then moved elsewhere, and a small request run through the program there, which must log through
#   the logger.config beside it; then `cpack -G DEB`, whose file list must be exactly the install's,
#   whose Depends must name, with a least version, the package of every library that the program
#   needs (libgomp1 or libomp5-14, as this build links), and whose unpacked program must run the
#   same request. With PYTHON (an interpreter with numpy, scipy and protobuf) the installed Python
#   package also reads the result.
# - python-prefix BUILD_DIR: `cmake --install` for the prefixes /usr/local (the README's) and /usr
#   into a DESTDIR; Debian's /usr/bin/python3, without PYTHONPATH, must import the package from the
#   folder that it searches under the prefix, that folder looked up in the DESTDIR tree. Without an
#   interpreter to ask, the package goes to lib/python3/dist-packages; for the Debian package it
#   goes there whatever the interpreter says.
# - version SOURCE_DIR: the project configured with another VERSION in project(): the Debian
#   package's version must follow it.
# - shlibdeps SOURCE_DIR: the project configured where dpkg-shlibdeps is missing: configure must
#   fail and say what to do, and succeed with PPB_DEBIAN_PACKAGE=OFF.
# - uninstall BUILD_DIR REQUEST_BUILDER PYTHON: `cmake --install` into a prefix that holds files of
#   its own, the package imported (which writes byte code), then cpack and the install checks
#   above, the install made again, a file of the user's put in a folder that the install made, and
#   `cmake --build BUILD_DIR --target uninstall`: the prefix must be as before but for that file and
#   its folders, and the build's own record of the user's install untouched.
# - uninstall-links BUILD_DIR: in a prefix per case, a folder of the install (at two levels) or a
#   file of it replaced by a symbolic link to the user's copies outside the prefix: the uninstall
#   must leave them and what lies under the link, and name each; a link found at the install (the
#   prefix's bin/) is followed.
# - uninstall-changed BUILD_DIR: files of the install changed since (another kind, another content
#   of the same size, a line added, a FIFO): the uninstall keeps and names each, and removes the rest.
# - other-prefix BUILD_DIR: an install into a second prefix names the first, whose record it replaces.
# - dpkg BUILD_DIR: as root, the Debian package installed with dpkg -i, its Python package imported
#   by root (which writes byte code), removed with dpkg -r while a py3clean that fails comes first on
#   PATH (prerm must remove the byte code itself); installed again, its prerm run once without
#   py3clean, imported again, removed with dpkg -r: nothing of it may be left. It runs in a private
#   mount namespace where /usr and /var lie under an overlay in memory, so that this system is not
#   changed: it checks that the system outside sees nothing of the package. Where no such namespace
#   can be made, it installs into this system itself only when PPB_SYSTEM_TESTS=1, leaving it as it
#   was found, also when the test fails or is stopped.
# Every install a check makes keeps its record for the uninstall in the check's scratch folder
# (PPB_INSTALL_RECORD), never in the build's. A check that cannot run here (no /usr/bin/python3
# with numpy, scipy and protobuf; not root; no dpkg; no Debian package configured; the package or
# one of its files already on the system) says why and exits with 77.
# usage: install_test.sh moved|python-prefix|version|shlibdeps|uninstall|uninstall-links|uninstall-changed|other-prefix|dpkg
#        DIR [REQUEST_BUILDER [PYTHON]]
set -euo pipefail
mode=$1 build=$2
cmake=${CMAKE_COMMAND:-cmake} cpack=${CPACK_COMMAND:-cpack}
source_dir=${PPB_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
package=proton-pencil-beam
scratch=$(mktemp -d)
export PPB_INSTALL_RECORD=$scratch/install_record.txt
cleanup() { rm -rf "$scratch"; }
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIPPED: $*"; exit 77; }

# The Debian package of the build, made in the scratch folder; its path in $deb. Its staging
# install must have put the Python package into Debian's folder by the package's own rule.
make_package() {
  [ -f "$build/CPackConfig.cmake" ] || skip "no Debian package configured (PPB_DEBIAN_PACKAGE=OFF)"
  "$cpack" -G DEB --verbose --config "$build/CPackConfig.cmake" -B "$scratch/package" > "$scratch/cpack.log" ||
    { cat "$scratch/cpack.log"; fail "cpack -G DEB failed"; }
  grep -qF "Python package: the Debian package's folder /usr/lib/python3/dist-packages" "$scratch/cpack.log" ||
    { cat "$scratch/cpack.log"; fail "cpack's install did not take the Debian package's Python folder"; }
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
  for module in "$source_dir"/python/ppbdose/*.py "$source_dir"/python/ppbdose/runner/*.py; do
    echo "$1/ppbdose/${module#"$source_dir"/python/ppbdose/}"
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
  local depends library path owner
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  # dpkg-shlibdeps names the package of each library that the program needs with the least version
  # that has the symbols used: whichever libraries this build links (LLVM's OpenMP under clang).
  command -v readelf > /dev/null || fail "no readelf (binutils) to list the libraries the program needs"
  while IFS= read -r library; do
    path=$(ldd "$root/lib/proton-pencil-beam/ProtonPencilBeam" |
      awk -v name="$library" '$1 == name && $2 == "=>" { print $3 }
        $1 != name && substr($1, length($1) - length(name)) == "/" name { print $1 }')
    [ -n "$path" ] || fail "ldd does not find $library, which the program needs"
    owner=$(library_package "$path") || fail "no Debian package holds $path ($library)"
    echo "$library: $path, of $owner"
    [[ ", $depends" == *", $owner (>= "* ]] ||
      fail "the package does not depend on $owner (for $library) with a least version"
  done < <(readelf -d "$root/lib/proton-pencil-beam/ProtonPencilBeam" |
           sed -n 's/^.*(NEEDED).*\[\(.*\)\]$/\1/p')
  dpkg-deb -x "$deb" "$scratch/unpacked"
  run_installed "$scratch/unpacked/usr/bin/ProtonPencilBeam" unpacked
  cmp "$scratch/run/installed.pb" "$scratch/run/unpacked.pb" || fail "the two installs computed different doses"
}

# The Debian package that holds the library at $1, as dpkg -S finds it: under its own path, the
# same path under /usr (a merged /usr, where the package lists /usr/lib), or its target.
library_package() {
  local candidate owner
  for candidate in "$1" "/usr$1" "$(readlink -f "$1")"; do
    owner=$(dpkg -S "$candidate" 2> /dev/null | grep -v '^diversion by' | head -n 1) || continue
    [ -n "$owner" ] || continue
    owner=${owner%%: *}   # "libgomp1:amd64: /usr/lib/..." or "a, b: /path"
    owner=${owner%%,*}
    echo "${owner%%:*}"
    return 0
  done
  return 1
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
  # An interpreter of another host, whose scheme says site-packages under /usr: a plain install takes
  # its answer, the Debian package's staging install (cpack marks it) Debian's folder all the same.
  printf '#!/bin/sh\necho lib/python3.11/site-packages\n' > "$scratch/other-python3"
  chmod +x "$scratch/other-python3"
  local staging expected
  for staging in "" 1; do
    expected=lib/python3.11/site-packages
    [ -z "$staging" ] || expected=lib/python3/dist-packages
    echo "$ (another host's python3) PPB_PACKAGE_STAGING=$staging DESTDIR=$scratch/other$staging cmake -P cmake/InstallPythonPackage.cmake for /usr"
    PPB_PACKAGE_STAGING=$staging DESTDIR=$scratch/other$staging "$cmake" -DCMAKE_INSTALL_PREFIX=/usr \
      -DPPB_INSTALL_PYTHON="$scratch/other-python3" -DPPB_INSTALL_FOLDER_SCRIPT="$source_dir/python/install_folder.py" \
      -DPPB_PYTHON_PACKAGE_FILES="$source_dir/python/ppbdose/__init__.py" \
      -P "$source_dir/cmake/InstallPythonPackage.cmake"
    [ -f "$scratch/other$staging/usr/$expected/ppbdose/__init__.py" ] ||
      fail "with PPB_PACKAGE_STAGING='$staging' the package is not in /usr/$expected"
  done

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
  command -v dpkg-shlibdeps > /dev/null || skip "no dpkg-shlibdeps (dpkg-dev): no Debian package is configured here"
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

# Without dpkg-shlibdeps (here: the path that the cache names holds none) a Debian package would
# depend on nothing: configure must refuse, and say how to build without the package.
shlibdeps() {
  local source=$build  # this check's DIR is the source folder
  echo "$ cmake -S SOURCE -B $scratch/build -DPPB_DPKG_SHLIBDEPS=$scratch/none/dpkg-shlibdeps"
  if "$cmake" -S "$source" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release \
      -DPPB_DPKG_SHLIBDEPS="$scratch/none/dpkg-shlibdeps" > "$scratch/configure.log" 2>&1; then
    cat "$scratch/configure.log"
    fail "configure went on without dpkg-shlibdeps"
  fi
  grep -A 4 'CMake Error' "$scratch/configure.log"
  local word
  for word in 'dpkg-shlibdeps not found' 'would depend on no library' dpkg-dev -DPPB_DEBIAN_PACKAGE=OFF; do
    grep -qF -- "$word" "$scratch/configure.log" || fail "configure's message does not say '$word'"
  done
  echo "$ cmake -S SOURCE -B $scratch/build -DPPB_DEBIAN_PACKAGE=OFF"
  "$cmake" -S "$source" -B "$scratch/build" -DPPB_DEBIAN_PACKAGE=OFF > "$scratch/configure-off.log" 2>&1 ||
    { cat "$scratch/configure-off.log"; fail "without the Debian package the project does not configure"; }
  [ ! -e "$scratch/build/CPackConfig.cmake" ] || fail "PPB_DEBIAN_PACKAGE=OFF still configures cpack"
  echo "configured without the Debian package"
}

# The prefix's folders and files with their modes, and the files' contents: what the uninstall must
# give back. (Not a folder's size, which a file system need not shrink back when entries go.)
prefix_listing() {
  (cd "$1" && find . -printf '%y %m %p\n' | LC_ALL=C sort && find . -type f -exec sha256sum {} + | LC_ALL=C sort)
}

# Another check of this script, run to its end as a step of this one (a skip is no failure).
run_check() {
  local status=0
  bash "$0" "$@" > "$scratch/check.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 77 ] || { cat "$scratch/check.log"; fail "install_test.sh $1 failed"; }
}

uninstall() {
  local builder=$1 python=${2:-}
  [ -n "$python" ] || skip "no python3 with numpy, scipy and protobuf to import the installed package with"
  # A prefix with a blank, a tab, a C1 control and a byte that is no UTF-8 in its name, holding a
  # bin/ and a share/ of its own before the install: bin/ is shared with the install, share/ not.
  local prefix=$scratch/$'pre fix\t\xc2\x9b\xff' user_record=$build/install_record.txt
  mkdir -p "$prefix/bin" "$prefix/share"
  echo 'a tool of its own' > "$prefix/bin/other-tool"
  prefix_listing "$prefix" > "$scratch/before"
  # The build's own record (of an install the user made, or none): no step of this check may touch it.
  { [ ! -e "$user_record" ] || cat "$user_record"; } > "$scratch/user-record"

  echo "$ cmake --install $build --prefix PREFIX   # PREFIX=$(printf '%q' "$prefix")"
  "$cmake" --install "$build" --prefix "$prefix" | tail -n 3
  [ -s "$PPB_INSTALL_RECORD" ] || fail "the install into the prefix was not recorded"
  # Imported as a user would: no -B, no PYTHONDONTWRITEBYTECODE, so byte code lands beside the modules.
  local folder=$prefix/lib/python3/dist-packages/ppbdose
  echo "$ PYTHONPATH=PREFIX/lib/python3/dist-packages $python -c 'import ppbdose ...'"
  (cd / && env -u PYTHONDONTWRITEBYTECODE -u PYTHONHOME PYTHONPATH="$prefix/lib/python3/dist-packages" "$python" -c \
    'import ppbdose, ppbdose.in_air, ppbdose.moments, ppbdose.physics; print("imported", ppbdose.__name__)')
  ls "$folder/__pycache__"/*.pyc > /dev/null 2>&1 || fail "no byte code beside the installed modules"

  # What else a developer runs between an install and its removal: cpack, and the install checks.
  echo "$ cpack -G DEB"
  make_package
  echo "$ install_test.sh moved; install_test.sh python-prefix"
  run_check moved "$build" "$builder" "$python"
  run_check python-prefix "$build"
  # The same install made again: the folders it made the first time are still its own.
  echo "$ cmake --install $build --prefix PREFIX   # again"
  "$cmake" --install "$build" --prefix "$prefix" > /dev/null

  # A file of the user's own in a folder that the install made: it stays, and so does its folder.
  echo 'a setting of its own' > "$prefix/lib/proton-pencil-beam/site.config"

  echo "$ cmake --build $build --target uninstall"
  "$cmake" --build "$build" --target uninstall | sed 's|^|  |' | tail -n 12
  [ "$(cat "$prefix/lib/proton-pencil-beam/site.config" 2>&1)" = 'a setting of its own' ] ||
    fail "the uninstall took the user's file lib/proton-pencil-beam/site.config"
  rm "$prefix/lib/proton-pencil-beam/site.config"
  rmdir "$prefix/lib/proton-pencil-beam" "$prefix/lib" || fail "the uninstall left more than the user's file in lib/"
  prefix_listing "$prefix" > "$scratch/after"
  echo "$ find PREFIX"
  (cd "$prefix" && find . | LC_ALL=C sort)
  diff "$scratch/before" "$scratch/after" || fail "the uninstall did not give the prefix back as it was"
  [ ! -e "$PPB_INSTALL_RECORD" ] || fail "the uninstall left its record"
  { [ ! -e "$user_record" ] || cat "$user_record"; } | cmp -s - "$scratch/user-record" ||
    fail "the build's own record $user_record was changed"
  echo "the prefix is as it was before the install"
}

# `cmake --install` into $1, its output in $scratch/install.log.
install_into() {
  "$cmake" --install "$build" --prefix "$1" > "$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log"; fail "cmake --install into $(printf '%q' "$1") failed"; }
}

# `cmake --build BUILD --target uninstall`, its output in $scratch/uninstall.log and shown but for the
# removals. It must end (a FIFO in the prefix must not hold it) and succeed, and its record go.
run_uninstall() {
  echo "$ cmake --build $build --target uninstall"
  timeout 300 "$cmake" --build "$build" --target uninstall > "$scratch/uninstall.log" 2>&1 ||
    { cat "$scratch/uninstall.log"; fail "the uninstall failed or did not end"; }
  grep -av -e 'Removing: ' -e '^$' "$scratch/uninstall.log" | sed 's|^|  |'
  [ ! -e "$PPB_INSTALL_RECORD" ] || fail "the uninstall left its record"
}

# The uninstall's output must name $1 as kept.
named_kept() {
  LC_ALL=C grep -aqF -- "Kept: $1 (" "$scratch/uninstall.log" || fail "the uninstall did not name $(printf '%q' "$1") as kept"
}

# What lies under $1, a line an entry: its type (find's %y) and path.
entries() {
  (cd "$1" && find . -mindepth 1 -printf '%y %P\n' | LC_ALL=C sort)
}

# A folder of the install replaced by a symbolic link to a folder of the user's with files of the
# same names (the same contents even): nothing there may go. One prefix per case, each with a bin/
# that is a link to the user's own folder already at the install: the install put its link
# through it, and the uninstall takes that back through the same link.
#   folder  lib/proton-pencil-beam, the folder of the files
#   deeper  lib/python3, two levels above the modules, with byte code beside them
#   file    lib/proton-pencil-beam/logger.config itself, a link to a copy of the user's
uninstall_links() {
  local case failed=""
  for case in folder deeper file; do
    echo "--- $case"
    (uninstall_links_case "$case") || failed+=" $case"
  done
  [ -z "$failed" ] || fail "the uninstall followed a link or took too little in:$failed"
}

uninstall_links_case() {
  local case=$1 kept=() left
  mkdir "$scratch/$case"
  export PPB_INSTALL_RECORD=$scratch/$case/install_record.txt
  local prefix=$scratch/$case/$'pre fix\t\xc2\x9b\xff' user=$scratch/$case/user bin=$scratch/$case/bin
  mkdir "$prefix" "$bin"
  echo 'a tool of its own' > "$bin/other-tool"
  ln -s "$bin" "$prefix/bin"
  prefix_listing "$bin" > "$scratch/$case/bin-before"
  install_into "$prefix"
  [ -L "$bin/ProtonPencilBeam" ] || fail "the install put no link into the user's bin/"
  local programs=$prefix/lib/proton-pencil-beam modules=$prefix/lib/python3/dist-packages/ppbdose
  case $case in
  folder)
    cp -a "$programs" "$user"
    rm -r "$programs"
    ln -s "$user" "$programs"
    kept=("$programs/ProtonPencilBeam" "$programs/logger.config" "$programs/")
    left=$'d lib\nl lib/proton-pencil-beam' ;;
  deeper)
    cp -a "$prefix/lib/python3" "$user"
    mkdir "$user/dist-packages/ppbdose/__pycache__"
    echo 'byte code of its own' > "$user/dist-packages/ppbdose/__pycache__/__init__.cpython-311.pyc"
    rm -r "$prefix/lib/python3"
    ln -s "$user" "$prefix/lib/python3"
    kept=("$modules/__init__.py" "$modules/physics.py" "$modules/" "$prefix/lib/python3/")
    left=$'d lib\nl lib/python3' ;;
  file)
    mkdir "$user"
    cp "$programs/logger.config" "$user/"
    ln -sf "$user/logger.config" "$programs/logger.config"
    kept=("$programs/logger.config")
    left=$'d lib\nd lib/proton-pencil-beam\nl lib/proton-pencil-beam/logger.config' ;;
  esac
  prefix_listing "$user" > "$scratch/$case/user-before"
  run_uninstall
  prefix_listing "$user" | diff "$scratch/$case/user-before" - || fail "the uninstall changed the user's folder"
  prefix_listing "$bin" | diff "$scratch/$case/bin-before" - ||
    fail "the uninstall did not give the user's bin/ back as it was, through the link the install found"
  printf 'l bin\n%s\n' "$left" | LC_ALL=C sort | diff - <(entries "$prefix") ||
    fail "the prefix holds other than what lay under the links"
  local path
  for path in "${kept[@]}"; do
    named_kept "$path"
  done
  echo "$case: nothing under the link was touched, and each path left is named"
}

# Files of the install changed since, each kept and named, the rest removed: bin/ProtonPencilBeam,
# the install's link, a script of the user's now; logger.config of the same size, another content;
# a module with a line added; a module that is a FIFO now, which the uninstall must not wait on;
# and the program touched, the same content, which goes.
uninstall_changed() {
  local prefix=$scratch/$'pre fix\t\xc2\x9b\xff'
  install_into "$prefix"
  local config=$prefix/lib/proton-pencil-beam/logger.config modules=$prefix/lib/python3/dist-packages/ppbdose
  rm "$prefix/bin/ProtonPencilBeam"
  printf '#!/bin/sh\necho "a script of its own"\n' > "$prefix/bin/ProtonPencilBeam"
  chmod +x "$prefix/bin/ProtonPencilBeam"
  local size
  size=$(stat -c %s "$config")
  sed -i 'y/abcdefghijklmnopqrstuvwxyz/ABCDEFGHIJKLMNOPQRSTUVWXYZ/' "$config"
  [ "$(stat -c %s "$config")" -eq "$size" ] || fail "the changed logger.config is of another size"
  ! cmp -s "$config" "$source_dir/ProtonPencilBeam/install/logger.config" || fail "logger.config was not changed"
  echo '# a line of its own' >> "$modules/__init__.py"
  rm "$modules/slurm.py"
  mkfifo "$modules/slurm.py"
  touch -d '+1 hour' "$prefix/lib/proton-pencil-beam/ProtonPencilBeam"
  (cd "$prefix" && sha256sum bin/ProtonPencilBeam lib/proton-pencil-beam/logger.config \
    lib/python3/dist-packages/ppbdose/__init__.py) > "$scratch/changed"
  run_uninstall
  printf '%s\n' 'd bin' 'f bin/ProtonPencilBeam' 'd lib' 'd lib/proton-pencil-beam' \
    'f lib/proton-pencil-beam/logger.config' 'd lib/python3' 'd lib/python3/dist-packages' \
    'd lib/python3/dist-packages/ppbdose' 'f lib/python3/dist-packages/ppbdose/__init__.py' \
    'p lib/python3/dist-packages/ppbdose/slurm.py' | LC_ALL=C sort | diff - <(entries "$prefix") ||
    fail "the prefix holds other than the changed files and their folders"
  (cd "$prefix" && sha256sum --quiet -c "$scratch/changed") || fail "a changed file's content is not the user's"
  local path
  for path in bin/ProtonPencilBeam lib/proton-pencil-beam/logger.config lib/python3/dist-packages/ppbdose/__init__.py \
      lib/python3/dist-packages/ppbdose/slurm.py; do
    named_kept "$prefix/$path"
  done
  echo "each changed file is kept and named, the rest removed"
}

# An install into another prefix than the record's: the install names the earlier prefix, whose
# install the uninstall can no longer remove; installed there again, it says nothing more.
other_prefix() {
  local first=$scratch/$'first\tprefix \xc2\x9b\xff' second="$scratch/second prefix"
  install_into "$first"
  prefix_listing "$first" > "$scratch/first"
  echo "$ cmake --install $build --prefix SECOND   # after FIRST=$(printf '%q' "$first")"
  install_into "$second"
  sed -n '/CMake Warning/,/^Call Stack/p' "$scratch/install.log"
  grep -q 'replaces the record of the earlier install into' "$scratch/install.log" ||
    fail "the install into another prefix did not say that it replaces the record"
  # The prefix on a line of its own, as it is: CMake wraps the lines of a warning at blanks.
  LC_ALL=C grep -aqxF -- "    $first" "$scratch/install.log" || fail "the install did not name the earlier prefix"
  install_into "$second"
  ! grep -q 'replaces the record' "$scratch/install.log" || fail "the install into the same prefix again warned"
  run_uninstall
  [ ! -e "$second" ] || fail "the uninstall left the second prefix"
  prefix_listing "$first" | diff "$scratch/first" - || fail "the uninstall of the second install touched the first"
  echo "the install named the earlier prefix"
}

# The package's files and folders as dpkg-deb lists them, one absolute path a line; folders end in /.
package_paths() {
  dpkg-deb -c "$deb" | awk '{ path = $6; sub(/^\./, "", path); if ($1 ~ /^d/ && path !~ /\/$/) path = path "/"; print path }'
}

# Run inside the private mount namespace (as `bash -c`): /usr and /var each under an overlay whose
# upper layer lies in a tmpfs at $1, so that whatever dpkg, its maintainer scripts and python3
# write there vanishes with the namespace; then the rest of the arguments.
throwaway_root='set -e
top=$1
shift
mount -t tmpfs ppb-throwaway-root "$top"
for dir in /usr /var; do
  mkdir -p "$top$dir/upper" "$top$dir/work"
  mount -t overlay ppb-throwaway-root -o "lowerdir=$dir,upperdir=$top$dir/upper,workdir=$top$dir/work" "$dir"
done
exec "$@"'

debian_package() {
  [ "$(id -u)" -eq 0 ] || skip "not root: the test installs the Debian package"
  local tool
  for tool in dpkg dpkg-deb dpkg-query; do
    command -v "$tool" > /dev/null || skip "no $tool on this machine"
  done
  need_debian_python
  [ -f "$build/CPackConfig.cmake" ] || skip "no Debian package configured (PPB_DEBIAN_PACKAGE=OFF)"
  if [ -n "${PPB_OUTSIDE_PID:-}" ]; then
    install_and_remove_twice  # inside the throwaway root
    return
  fi
  # The overlay's options cannot carry these characters in the tmpfs' path.
  local reason status=0
  mkdir "$scratch/probe" "$scratch/root"
  if [[ $scratch == *[,:\\]* ]]; then
    reason="the temporary folder $scratch holds one of , : \\, which overlay options cannot carry"
  elif ! reason=$(unshare --mount --propagation private -- bash -c "$throwaway_root" throwaway "$scratch/probe" true 2>&1); then
    reason="no private mount namespace with an overlay over /usr and /var here: ${reason:-unshare failed}"
  else
    echo "dpkg runs in a private mount namespace, /usr and /var under an overlay in memory: this system stays as it is"
    PPB_OUTSIDE_PID=$$ unshare --mount --propagation private -- bash -c "$throwaway_root" throwaway "$scratch/root" \
      bash "$0" dpkg "$build" || status=$?
    [ "$status" -eq 0 ] || exit "$status"
    # And afterwards too: this system knows nothing of the package.
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2> /dev/null || true)
    [ -z "$status" ] || [ "$status" = not-installed ] || fail "$package reached this system: $status"
    return
  fi
  [ "${PPB_SYSTEM_TESTS:-}" = 1 ] ||
    skip "$reason. PPB_SYSTEM_TESTS=1 lets the test install the package into this system itself"
  echo "$reason: PPB_SYSTEM_TESTS=1, so the package goes into this system itself, and is removed"
  install_and_remove_twice
}

# The package installed, imported as root and removed, twice: first removed while py3clean fails,
# then after its prerm was run once without py3clean. Run in the throwaway root, or in this system.
install_and_remove_twice() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2> /dev/null || true)
  [ -z "$status" ] || [ "$status" = not-installed ] ||
    skip "$package is on this system already ($status): the test would remove it"
  make_package
  package_paths > "$scratch/paths"
  local path
  folder=$(sed -n 's|^\(/usr/lib/python3[^/]*/dist-packages/ppbdose\)/__init__\.py$|\1|p' "$scratch/paths")
  [ "$folder" = /usr/lib/python3/dist-packages/ppbdose ] ||
    fail "the package holds its Python package in ${folder:-no folder}, not in Debian's /usr/lib/python3/dist-packages"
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
  install_package
  # A python3 broken since (here a py3clean that fails, first on PATH) must not block the removal:
  # prerm removes the byte code itself.
  mkdir "$scratch/broken"
  printf '#!/bin/sh\necho "py3clean: the test'"'"'s stand-in for a broken python3" >&2\nexit 1\n' > "$scratch/broken/py3clean"
  chmod +x "$scratch/broken/py3clean"
  remove_package "PATH=(a py3clean that fails first)" env PATH="$scratch/broken:$PATH"

  install_package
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
  remove_package ""
  echo "nothing of $package is left"
}

# dpkg -i, and an import as root; in the throwaway root, a look at the system outside, which must
# hold none of it.
install_package() {
  echo "$ dpkg -i $(basename "$deb")"
  dpkg -i "$deb"
  echo "$ ls $folder/__pycache__   # compiled by postinst"
  ls "$folder/__pycache__" 2> /dev/null || echo "(none)"
  import_as_root
  [ -n "${PPB_OUTSIDE_PID:-}" ] || return 0
  local outside=/proc/$PPB_OUTSIDE_PID/root path
  ! grep -qx "Package: $package" "$outside/var/lib/dpkg/status" ||
    fail "$package is in this system's /var/lib/dpkg/status: the throwaway root did not hold it"
  while IFS= read -r path; do
    [[ $path == */ ]] || [ ! -e "$outside$path" ] ||
      fail "$path is in this system: the throwaway root did not hold it"
  done < "$scratch/paths"
  echo "this system, seen from outside the namespace, holds none of $package"
}

# dpkg -r, run through the command words $2... (env PATH=...), then nothing of the package may be
# left: what dpkg listed, and its Python folder with any byte code, but for the folders that were
# there before. $1 says how dpkg -r was run.
remove_package() {
  local how=$1 path status left=0
  shift
  dpkg -L "$package" > "$scratch/listed"
  echo "$ ${how:+$how }dpkg -r $package"
  "$@" dpkg -r "$package" || fail "dpkg -r $package failed"
  echo "$ dpkg -L $package"
  dpkg -L "$package" 2>&1 || true
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2> /dev/null || true)
  [ -z "$status" ] || [ "$status" = not-installed ] || fail "$package is still known to dpkg: $status"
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

usage="usage: install_test.sh moved|python-prefix|version|shlibdeps|uninstall|uninstall-links|uninstall-changed|other-prefix|dpkg DIR [REQUEST_BUILDER [PYTHON]]"
case $mode in
moved) moved "${3:?usage: install_test.sh moved BUILD_DIR REQUEST_BUILDER [PYTHON]}" "${4:-}" ;;
python-prefix) python_prefix ;;
version) version ;;
shlibdeps) shlibdeps ;;
uninstall) uninstall "${3:?usage: install_test.sh uninstall BUILD_DIR REQUEST_BUILDER [PYTHON]}" "${4:-}" ;;
uninstall-links) uninstall_links ;;
uninstall-changed) uninstall_changed ;;
other-prefix) other_prefix ;;
dpkg) debian_package ;;
*) echo "$usage" >&2; exit 2 ;;
esac
