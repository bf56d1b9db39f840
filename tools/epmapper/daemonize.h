// Leaving the terminal: the daemon's double fork, and its pid file.
#pragma once

#include <string>

namespace dmi::epmapper {

// Detaches from the terminal and the session: returns in the grandchild with stdio on
// /dev/null; the original process exits. False (in the original process) when it cannot.
bool detach();

// Writes this process's pid to `path` and removes the file again when destroyed.
class PidFile {
public:
    explicit PidFile(std::string path);
    ~PidFile();
    PidFile(const PidFile &) = delete;
    PidFile &operator=(const PidFile &) = delete;
    bool ok() const noexcept { return ok_; }

private:
    std::string path_;
    bool ok_ = false;
};

} // namespace dmi::epmapper
