#pragma once
// Mounts of a started program's own, for tests that must show it a file system this machine does not
// have (a full disk, a system log's socket that nobody reads) without changing the machine's: a
// mount namespace of its own, which the superuser gets directly and another user inside a user
// namespace of its own, where the system allows one.
#include <sys/mount.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

// In a process about to start the program (after fork, before exec): from here on its mounts are
// its own, and none it makes reaches the rest of the machine. False when the system refuses.
inline bool enterPrivateMounts()
{
    const std::string uid = std::to_string(::geteuid());
    const std::string gid = std::to_string(::getegid());
    if (::unshare(CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        // The user's own ids as the namespace's superuser, which may mount there.
        const auto writeTo = [](const char* path, const std::string& text) {
            const int file = ::open(path, O_WRONLY | O_CLOEXEC);
            const bool written = file >= 0 && ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (file >= 0)
                ::close(file);
            return written;
        };
        if (!writeTo("/proc/self/setgroups", "deny") || !writeTo("/proc/self/uid_map", "0 " + uid + " 1") ||
            !writeTo("/proc/self/gid_map", "0 " + gid + " 1"))
            return false;
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Why a started program cannot get mounts of its own on this machine (to skip with), or empty when
// it can: tried in a process of its own, with a file system mounted on the folder.
inline std::string privateMountsRefusal(const std::string& folder)
{
    const pid_t child = ::fork();
    if (child == 0)
        _exit(enterPrivateMounts() && ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4k") == 0 ? 0 : 1);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return std::string("no process to try private mounts in: ") + std::strerror(errno);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    return "this machine gives a process no mounts of its own (no mount namespace for this user, nor a user "
           "namespace)";
}
