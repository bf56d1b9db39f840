// A program the tests start: its stdin and stdout as pipes, every wait bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dmi::rpc::epm::test {

class ChildProcess {
public:
    // Starts `argv` with these variables added to the environment; stderr goes to `stderrFile`
    // when one is given.
    ChildProcess(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                 const std::string &stderrFile = "");
    ~ChildProcess(); // kills what is still running
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const noexcept { return pid_; }
    bool writeLine(const std::string &line);
    void closeStdin();
    // The next line without its newline; nothing on end of file or after `timeout`.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void signal(int signal);
    // The wait status once the process has ended; nothing after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

// A private directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const noexcept { return path_; }

private:
    std::string path_;
};

} // namespace dmi::rpc::epm::test
