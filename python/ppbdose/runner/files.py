"""Files written whole and durably, with the modes the umask gives, and a run's results moved from
its work folder to OUT: each file is either whole in its place or not there, and a result leaves
the work folder only once OUT holds it on the disk."""
import errno
import os
import shutil
import stat
import tempfile

from .names import describe, escape


def _umask():
    # Read once, while the process has no other thread that could create a file in between.
    mask = os.umask(0o22)
    os.umask(mask)
    return mask


UMASK = _umask()
FILE_MODE = 0o666 & ~UMASK


def sync_folder(path):
    """PATH's entries (a rename, a new file) on the disk. A file system that cannot sync a folder
    (EINVAL) keeps them as it keeps them."""
    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(descriptor)
    except OSError as error:
        if error.errno != errno.EINVAL:
            raise
    finally:
        os.close(descriptor)


def write_all(descriptor, data):
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view):]


def write_file(path, data):
    """DATA as the file PATH, with the mode the umask gives: written under a temporary name beside
    it, flushed to the disk and renamed, and the rename flushed, so that PATH is either whole or not
    there (or as it was)."""
    folder, name = os.path.split(path)
    descriptor, temporary = tempfile.mkstemp(prefix=f".{name}.", dir=folder)
    try:
        try:
            os.fchmod(descriptor, FILE_MODE)
            write_all(descriptor, data)
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
        os.replace(temporary, path)
    except BaseException:
        remove(temporary)
        raise
    sync_folder(folder or ".")


def copy_bytes(source, target):
    """Every byte of the open file SOURCE (from where it stands) into the open file TARGET."""
    while True:
        chunk = os.read(source, 1 << 20)
        if not chunk:
            return
        write_all(target, chunk)


def same_bytes(first, second):
    """Whether two open files hold the same bytes, read from their starts."""
    os.lseek(first, 0, os.SEEK_SET)
    os.lseek(second, 0, os.SEEK_SET)
    while True:
        chunk = os.read(first, 1 << 20)
        other = b""
        while len(other) < len(chunk):
            more = os.read(second, len(chunk) - len(other))
            if not more:
                return False
            other += more
        if chunk != other:
            return False
        if not chunk:
            return not os.read(second, 1)


def copy_entry(source, target):
    """SOURCE copied as TARGET, which must not exist: a regular file flushed to the disk, a folder
    with all it holds (and its entries flushed), a link as a link, a named pipe or a device as one
    (never read)."""
    status = os.lstat(source)
    mode = status.st_mode
    if stat.S_ISLNK(mode):
        os.symlink(os.readlink(source), target)
    elif stat.S_ISDIR(mode):
        os.mkdir(target, stat.S_IMODE(mode) | 0o700)
        for name in os.listdir(source):
            copy_entry(os.path.join(source, name), os.path.join(target, name))
        sync_folder(target)
    elif stat.S_ISREG(mode):
        reader = os.open(source, os.O_RDONLY | os.O_CLOEXEC)
        try:
            writer = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, stat.S_IMODE(mode))
            try:
                copy_bytes(reader, writer)
                os.fsync(writer)
            finally:
                os.close(writer)
        finally:
            os.close(reader)
    elif stat.S_ISFIFO(mode):
        os.mkfifo(target, stat.S_IMODE(mode))
    else:
        os.mknod(target, mode, status.st_rdev)


def remove(path):
    """PATH gone, whatever it is; quietly, where it cannot be."""
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            os.unlink(path)
    except OSError:
        pass


def _renamed(names, work, folder):
    """NAMES renamed from WORK into FOLDER. Where a rename fails, those already renamed go back and
    the error is raised; EXDEV (another file system, a bind mount) on the first one says to copy."""
    moved = []
    try:
        for name in names:
            os.rename(os.path.join(work, name), os.path.join(folder, name))
            moved.append(name)
    except OSError:
        for name in moved:
            try:
                os.rename(os.path.join(folder, name), os.path.join(work, name))
            except OSError:
                pass
        raise
    return moved


def _copied(names, work, folder):
    """NAMES copied from WORK into FOLDER, each under a temporary name first, then all renamed to
    their own. Where one fails, every copy made goes again and the error is raised."""
    made = []
    try:
        for name in names:
            temporary = os.path.join(folder, f".{name}.moving-{os.getpid()}")
            made.append(temporary)
            copy_entry(os.path.join(work, name), temporary)
        sync_folder(folder)
        for index, name in enumerate(names):
            os.rename(made[index], os.path.join(folder, name))
            made[index] = os.path.join(folder, name)
    except BaseException:
        for path in made:
            remove(path)
        raise


def move_results(work, folder):
    """Everything the run left in WORK moved to FOLDER: renamed where both lie on one file system,
    copied elsewhere, and FOLDER flushed to the disk before WORK is removed. A move that fails
    takes back what it had moved and leaves WORK as it was. Returns why it failed (None when it did
    not), and why WORK was left behind afterwards (None when it was removed)."""
    try:
        names = sorted(os.listdir(work))
        for name in names:
            target = os.path.join(folder, name)
            if os.path.lexists(target):
                raise FileExistsError(errno.EEXIST, f"{escape(target)} is in the way")
        try:
            _renamed(names, work, folder)
        except OSError as error:
            if error.errno != errno.EXDEV:
                raise
            _copied(names, work, folder)
    except OSError as error:
        return describe(error), None
    try:
        sync_folder(folder)
        shutil.rmtree(work)
    except OSError as error:
        # The results are in FOLDER; where they were copied, the originals stay until they are
        # known to be on the disk there.
        return None, describe(error)
    return None, None
