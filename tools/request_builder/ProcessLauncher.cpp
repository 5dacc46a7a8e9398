/*
 * Starts a program with fork and execvp and can send its standard output and error into a
 * truncated log file. It waits for the program with wait4 and returns its exit code or ending
 * signal, its wall time and its peak resident memory. A close-on-exec pipe carries the child's
 * errno back to the parent when redirection or exec fails, so a program that could not start is
 * told apart from one that ran and failed. FileDescriptor closes the parent's descriptors on every
 * path out, including the throws.
 */
#include "tools/request_builder/ProcessLauncher.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace process_launcher {

namespace {

// Owns one descriptor and closes it once; copying is deleted so that two owners never close the
// same number.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

[[noreturn]] void failWithErrno(const std::string& what, int error)
{
    throw std::runtime_error(what + ": " + std::strerror(error));
}

}  // namespace

ProcessOutcome launch(const std::vector<std::string>& command, const std::string& logFile)
{
    if (command.empty())
        throw std::runtime_error("no program to launch");
    // argv points into the strings of command, which stay alive until execvp runs; execvp needs
    // the list to end with a null pointer.
    std::vector<char*> argv;
    for (const auto& argument : command)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // O_CLOEXEC keeps this descriptor out of the exec'd program; the child's output reaches the
    // log through the dup2 copies, which do not carry the flag.
    FileDescriptor log(logFile.empty() ? -1 : ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!logFile.empty() && log.get() < 0)
        failWithErrno("cannot create " + logFile, errno);
    // The child reports a failed exec through this pipe; a successful exec closes it unwritten.
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        failWithErrno("cannot create a pipe", errno);
    FileDescriptor execReport(pipeEnds[0]);
    FileDescriptor execReportWriter(pipeEnds[1]);

    // The clock starts before fork, so the time includes the fork and the exec.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
        failWithErrno("cannot start " + command[0], errno);
    if (pid == 0) {
        if (log.get() >= 0 && (::dup2(log.get(), STDOUT_FILENO) < 0 || ::dup2(log.get(), STDERR_FILENO) < 0)) {
            // A failed redirection is reported through the pipe like a failed exec, so the parent
            // throws with this errno.
            const int error = errno;
            (void)!::write(execReportWriter.get(), &error, sizeof error);
            ::_exit(127);
        }
        ::execvp(argv[0], argv.data());
        // Only reached when execvp fails; _exit skips the forked copy's destructors and atexit
        // handlers.
        const int error = errno;
        (void)!::write(execReportWriter.get(), &error, sizeof error);
        ::_exit(127);
    }
    // The parent must drop its write end: otherwise the pipe keeps a writer and the read below
    // never sees end of file after a successful exec.
    execReportWriter.reset();
    log.reset();

    int execError = 0;
    ssize_t got;
    do {
        // Returns 4 bytes when the child wrote its errno, or 0 when exec closed the write end.
        got = ::read(execReport.get(), &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);

    int status = 0;
    rusage usage{};
    pid_t waited;
    do {
        // The wait comes before any exec error is thrown, so a failed child is still reaped.
        waited = ::wait4(pid, &status, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    const auto end = std::chrono::steady_clock::now();
    if (waited != pid)
        failWithErrno("cannot wait for " + command[0], errno);
    // A full int means the child failed before or at exec; its exit code 127 is then discarded in
    // favour of the error.
    if (got == static_cast<ssize_t>(sizeof execError))
        failWithErrno("cannot run " + command[0], execError);

    ProcessOutcome outcome;
    // After a signal, exitCode stays -1 and signal holds the number; ru_maxrss is in kilobytes on
    // Linux.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outcome.seconds = std::chrono::duration<double>(end - start).count();
    outcome.peakRssKb = usage.ru_maxrss;
    return outcome;
}

}  // namespace process_launcher
