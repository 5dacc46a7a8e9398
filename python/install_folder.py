"""Prints where this interpreter's own install schemes put a pure-Python package under an install
prefix, as a path relative to that prefix, when the interpreter also searches that folder for
modules; exits with 1, printing nothing, when none of its schemes installs under the prefix into a
folder it searches (the prefix of no Python installation).

    python3 install_folder.py PREFIX

Debian's /usr/bin/python3 gives lib/python3/dist-packages for /usr (its deb_system scheme, the
folder of Debian's packages) and lib/python3.X/dist-packages for /usr/local (its posix_local scheme,
the folder of local installs); another interpreter answers for its own prefix, a virtual
environment for its folder, any interpreter for its user site folder.
"""
import os
import site
import sys
import sysconfig


def searched_folders():
    """The folders the interpreter looks in for modules, in its order: its search path, and the site
    folders that it would add once they exist."""
    folders = [path for path in sys.path if path]
    folders += site.getsitepackages()
    if site.ENABLE_USER_SITE:
        folders.append(site.getusersitepackages())
    return [os.path.realpath(folder) for folder in folders]


def scheme_folders():
    """Per install scheme of the interpreter: the prefix it installs under and its folder for
    pure-Python packages."""
    for name in sysconfig.get_scheme_names():
        try:
            paths = sysconfig.get_paths(name)
        except (KeyError, ValueError):  # a scheme of another platform
            continue
        yield os.path.realpath(paths["data"]), os.path.realpath(paths["purelib"])


def main(prefix):
    prefix = os.path.realpath(prefix)
    schemes = list(scheme_folders())
    for folder in searched_folders():
        if (prefix, folder) in schemes:
            print(os.path.relpath(folder, prefix))
            return 0
    return 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: install_folder.py PREFIX")
    sys.exit(main(sys.argv[1]))
