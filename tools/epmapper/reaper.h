// The thread that drops the entries of exited processes as soon as their pidfds fire, and
// once a second for processes watched through /proc.
#pragma once

#include "platform/epm/mapper_service.h"

#include <thread>

namespace dmi::epmapper {

class Reaper {
public:
    explicit Reaper(rpc::epm::MapperService &service);
    ~Reaper(); // stops and joins the thread
    Reaper(const Reaper &) = delete;
    Reaper &operator=(const Reaper &) = delete;

private:
    void run();

    rpc::epm::MapperService &service_;
    int wake_ = -1; // an eventfd that ends the thread
    std::thread thread_;
};

} // namespace dmi::epmapper
