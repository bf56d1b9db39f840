#include "provider/repeat_filter.h"

#include <cctype>

namespace dmi::provider {
namespace {

constexpr const char *kOtherKinds = "";
constexpr std::size_t kQuoted = 200;

} // namespace

std::string RepeatFilter::KindOf(LogLevel level, std::string_view text) {
    std::string kind(1, static_cast<char>('0' + static_cast<int>(level)));
    kind.reserve(text.size() + 1);
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            kind += c;
        else if (kind.back() != '#')
            kind += '#';
    }
    return kind;
}

std::pair<LogLevel, std::string> RepeatFilter::Count(const Kind &kind) const {
    const std::string first = kind.first.size() > kQuoted ? kind.first.substr(0, kQuoted) + "..." : kind.first;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit_.window).count();
    return {kind.level, std::to_string(kind.left) + " more line" + (kind.left == 1 ? "" : "s") +
                            " of one kind left out within " + std::to_string(seconds) + " s, the first: " + first};
}

void RepeatFilter::Sweep(Clock::time_point now, Lines &out) {
    if (now - swept_ < limit_.window) return;
    swept_ = now;
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        if (now - it->second.since < limit_.window) {
            ++it;
            continue;
        }
        if (it->second.left > 0) out.push_back(Count(it->second));
        it = kinds_.erase(it);
    }
}

void RepeatFilter::Pass(Kind &kind, std::string_view text, Lines &out) const {
    if (kind.written < limit_.burst) {
        ++kind.written;
        out.emplace_back(kind.level, std::string(text));
    } else if (kind.left++ == 0) {
        kind.first = text;
    }
}

RepeatFilter::Lines RepeatFilter::Admit(LogLevel level, std::string_view text, Clock::time_point now) {
    Lines out;
    Sweep(now, out);
    std::string key = KindOf(level, text);
    auto it = kinds_.find(key);
    if (it == kinds_.end()) {
        // Too many kinds at once: the new ones share one burst and one count.
        if (kinds_.size() >= limit_.kinds) key = kOtherKinds;
        it = kinds_.try_emplace(std::move(key), Kind{level, now}).first;
    }
    Pass(it->second, text, out);
    return out;
}

RepeatFilter::Lines RepeatFilter::Flush() {
    Lines out;
    for (const auto &[key, kind] : kinds_)
        if (kind.left > 0) out.push_back(Count(kind));
    kinds_.clear();
    return out;
}

} // namespace dmi::provider
