// A TCP port on loopback for subscribers that fail: one that takes connections and never
// answers, or (closed) one that refuses them.
#pragma once

#include <unistd.h>

#include <string>

#include "../../support/loopback_port.h"

namespace dmi::provider::test {

class SilentPort {
public:
    explicit SilentPort(bool listening) {
        fd_ = dmi::test::LoopbackPort(port_, listening ? 16 : 0);
        if (!listening && fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SilentPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::string address() const { return "127.0.0.1[" + port_ + "]"; }

private:
    int fd_ = -1;
    std::string port_;
};

} // namespace dmi::provider::test
