/*
 * Puts the process in the background with two forks and keeps a pid file for as long as its
 * PidFile object lives. Detaching has to come first, because each fork changes the pid that the
 * file would record.
 */
#include "daemonize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace dmi::epmapper {

bool detach() {
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child > 0) ::_exit(0);
    if (::setsid() < 0) ::_exit(1);
    // The session leader exits after this fork. The grandchild leads no session, so a terminal it
    // opens later cannot become its controlling one.
    pid_t grandchild = ::fork();
    if (grandchild < 0) ::_exit(1);
    if (grandchild > 0) ::_exit(0);
    if (::chdir("/") != 0) ::_exit(1);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) ::_exit(1);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    // If a standard descriptor was closed at start, null is itself 0, 1 or 2 and has to stay open.
    if (null > 2) ::close(null);
    return true;
}

PidFile::PidFile(std::string path) : path_(std::move(path)) {
    if (path_.empty()) {
        ok_ = true;
        return;
    }
    FILE *f = std::fopen(path_.c_str(), "w");
    if (!f) return;
    ok_ = std::fprintf(f, "%d\n", static_cast<int>(::getpid())) > 0;
    // fclose flushes the buffered text, so a full disk may show only here.
    ok_ = std::fclose(f) == 0 && ok_;
}

PidFile::~PidFile() {
    if (!path_.empty() && ok_) ::unlink(path_.c_str());
}

} // namespace dmi::epmapper
