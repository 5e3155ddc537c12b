#pragma once

// Runs a program (natively, or a Windows .exe through the Wine wrapper) with its
// standard output and error captured, for the tests that drive whole processes.
// POSIX only: the process tests always run on the host.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (searched in PATH) with extra environment entries "NAME=value",
    // which replace inherited ones of the same name. Again after a run, it starts
    // a new child with its output afresh (one still running is killed first).
    [[nodiscard]] bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

    // Reads output until `text` has appeared on stdout (or stderr when fromStderr),
    // the child exits, or the time-out passes. True when it appeared.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool fromStderr = false);

    void signal(int sig);
    // Waits for the exit, collecting the rest of the output. Returns the exit code,
    // 128 + signal when killed, or -1 on time-out (the child is then killed).
    int wait(std::chrono::milliseconds timeout);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    pid_t pid() const { return pid_; }

private:
    // One round of reading whatever both pipes hold, waiting at most waitMs.
    void pump(int waitMs);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    int exitCode_ = -1;
    bool exited_ = false;
};

// The engine's command line: the Wine wrapper first when there is one.
std::vector<std::string> programCommand(const std::string& wine, const std::string& program,
                                        const std::vector<std::string>& args = {});

// A path as the program sees it: Windows programs under Wine see the host's
// root as drive Z:.
std::string programPath(const std::string& wine, const std::string& hostPath);
