// What the provider keeps of one registration: its language, and an identity that
// reservations are held under.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace dmi::provider {

inline constexpr const char *kDefaultLanguage = "en|US|iso8859-1";

class Session {
public:
    Session() : id_(next_.fetch_add(1)) {}
    std::uint64_t id() const { return id_; }
    std::string language() const {
        std::lock_guard lock(mutex_);
        return language_;
    }
    void setLanguage(std::string language) {
        std::lock_guard lock(mutex_);
        language_ = std::move(language);
    }

private:
    static inline std::atomic<std::uint64_t> next_{1};
    const std::uint64_t id_;
    mutable std::mutex mutex_;
    std::string language_ = kDefaultLanguage;
};

} // namespace dmi::provider
