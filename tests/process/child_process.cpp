/*
 * Spawns a child with posix_spawnp, its stdin on /dev/null and its stdout and stderr on two pipes,
 * and gathers both streams into strings. No thread reads the pipes: output moves only while
 * waitForOutput or wait runs, since both call pump in a loop. The calls share pid_, the two
 * descriptors (-1 once closed) and exited_, which keeps a reaped pid from being signalled. start
 * comes first, and wait records the exit code.
 */
#include "process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

ChildProcess::~ChildProcess() {
    // A child not yet reaped is killed and then waited for, or it would stay behind as a zombie.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
    // -1 marks a descriptor as closed, so an early return below leaves no stale number for the
    // destructor to close twice.
    pid_ = outFd_ = errFd_ = -1;
    out_.clear();
    err_.clear();
    exitCode_ = -1;
    exited_ = false;

    int outPipe[2], errPipe[2];
    if (::pipe(outPipe) != 0) return false;
    if (::pipe(errPipe) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // The child lets go of the read ends: if it kept one, writing after the parent has closed its
    // side would not fail with a broken pipe.
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);

    // The given entries replace the inherited ones of the same name (getenv would
    // find an inherited one first).
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The name keeps its '=', so a given "PIN=1" replaces "PIN=0" but leaves "PINS=2" alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& given : env) replaced = replaced || given.compare(0, name.size(), name) == 0;
        if (!replaced) envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    // Both arrays hold pointers into the strings, so the string lists must be complete here and
    // stay untouched until the spawn returns.
    std::vector<char*> envp, args;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& a : argvCopy) args.push_back(a.data());
    args.push_back(nullptr);

    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    // The parent's write ends close right after the spawn; with one left open here, read would
    // never report the end of a stream.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    // posix_spawnp returns an error number and may leave pid_ unspecified on failure; a stray
    // value there could later be signalled.
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    return true;
}

void ChildProcess::pump(int waitMs) {
    // poll skips negative descriptors, so a closed stream needs no special case, and with both
    // closed the call is a plain sleep of waitMs.
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (::poll(fds, 2, waitMs) <= 0) return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        int& fd = i == 0 ? outFd_ : errFd_;
        if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // One read per stream and round, at most 4096 bytes. After a hang-up the bytes still in
        // the pipe come first, then a result of 0 closes the stream.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
        } else {
            ::close(fd);
            fd = -1;
        }
    }
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool fromStderr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string& stream = fromStderr ? err_ : out_;
    // The search covers all output since start and runs before the clock is checked: text already
    // collected counts even with a zero time-out, and a repeated line must be asked for as one
    // longer text.
    while (stream.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (outFd_ < 0 && errFd_ < 0) return false;
        pump(20);
    }
    return true;
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            // SIGBUS, number 7 on Linux, comes out as 128 + 7 = 135.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            exited_ = true;
            exitCode_ = -1;
            break;
        }
        // Reading goes on while waiting, because a child blocked on a full pipe would never exit.
        pump(10);
    }
    // The pipes close once the child (and anything it started) has let go of them.
    const auto drainDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((outFd_ >= 0 || errFd_ >= 0) && std::chrono::steady_clock::now() < drainDeadline) pump(20);
    // A second call skips the wait loop and returns the same stored code.
    return exitCode_;
}

std::vector<std::string> programCommand(const std::string& wine, const std::string& program,
                                        const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (!wine.empty()) argv.push_back(wine);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string programPath(const std::string& wine, const std::string& hostPath) {
    // With a wrapper "/tmp/a" becomes "Z:/tmp/a"; without one it stays as it is.
    return wine.empty() ? hostPath : "Z:" + hostPath;
}
