/*
 * Runs one thread that sleeps in poll and has the service reap after each wake-up, until the
 * destructor writes to an eventfd.
 */
#include "reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace dmi::epmapper {

Reaper::Reaper(rpc::epm::MapperService &service) : service_(service), wake_(::eventfd(0, EFD_CLOEXEC)) {
    // Started in the body, once wake_ is set, because run uses it at once.
    thread_ = std::thread([this] { run(); });
}

Reaper::~Reaper() {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
}

void Reaper::run() {
    for (;;) {
        // Rebuilt each round, so a process registered during a poll is watched from the next one,
        // about a second later at most. The eventfd stays at index 0, where the stop check looks.
        std::vector<pollfd> fds{{wake_, POLLIN, 0}};
        for (int fd : service_.pollFds()) fds.push_back({fd, POLLIN, 0});
        int ready = ::poll(fds.data(), fds.size(), 1000);
        if (ready > 0 && (fds[0].revents & POLLIN)) return;
        // Also reached on a timeout or an interrupted poll.
        service_.reap();
    }
}

} // namespace dmi::epmapper
