#include "provider/policy_file.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

namespace dmi::provider {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxPolicyBytes = 1 << 20;

constexpr const char *kCallerForms = "anonymous, local, uid:N, user:NAME, gid:N, group:NAME, principal:NAME "
                                     "or principal:*@REALM";

// Hands the text to the parser one character at a time and keeps the place of the last one
// it took, so that an entry that parses but means nothing is told by its line.
class TrackedChars {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = const char &;

    TrackedChars(const char *at, const char **last) : at_(at), last_(last) {}
    reference operator*() const {
        *last_ = at_;
        return *at_;
    }
    TrackedChars &operator++() {
        ++at_;
        return *this;
    }
    TrackedChars operator++(int) {
        TrackedChars before = *this;
        ++at_;
        return before;
    }
    bool operator==(const TrackedChars &other) const { return at_ == other.at_; }
    bool operator!=(const TrackedChars &other) const { return at_ != other.at_; }

private:
    const char *at_;
    const char **last_;
};

std::optional<std::uint32_t> ParseId(std::string_view digits) {
    std::uint32_t value = 0;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // -1 stands for "no change" in the calls that take an id: no account has it.
    if (ec != std::errc() || end != digits.data() + digits.size() || value == std::uint32_t(-1)) return std::nullopt;
    return value;
}

// One entry of a right's list, or the reason it is none.
std::optional<Grantee> ParseGrantee(const std::string &text, const AccountNames &names, std::string *error) {
    using Kind = Grantee::Kind;
    if (text == "anonymous") return Grantee{Kind::kAnonymous};
    if (text == "local") return Grantee{Kind::kLocal};
    const std::size_t colon = text.find(':');
    const std::string form = text.substr(0, colon), value = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (form == "uid" || form == "gid") {
        if (std::optional<std::uint32_t> id = ParseId(value))
            return Grantee{form == "uid" ? Kind::kUid : Kind::kGid, *id};
        *error = "\"" + text + "\": a " + form + " is a number";
    } else if (form == "user" || form == "group") {
        std::optional<std::uint32_t> id = form == "user" ? names.user(value) : names.group(value);
        if (id) return Grantee{form == "user" ? Kind::kUid : Kind::kGid, *id};
        *error = "\"" + text + "\": no " + form + " named \"" + value + "\" on this system";
    } else if (form == "principal") {
        const bool realm = value.rfind("*@", 0) == 0;
        const std::string name = realm ? value.substr(2) : value;
        if (!name.empty() && name.find('*') == std::string::npos && !(realm && name.find('@') != std::string::npos))
            return Grantee{realm ? Kind::kRealm : Kind::kPrincipal, 0, name};
        *error = "\"" + text + "\": a principal is a whole name or *@REALM";
    } else {
        *error = "\"" + text + "\" is no caller; callers are " + kCallerForms;
    }
    return std::nullopt;
}

// The policy's grammar, told event by event by the parser: one object of rights, each a
// list of strings.
class PolicyReader final : public nlohmann::json_sax<json> {
public:
    PolicyReader(std::string_view text, const AccountNames &names) : text_(text), names_(names) {}

    const char **last() { return &last_; }
    Policy &policy() { return policy_; }
    const std::string &error() const { return error_; }

    bool null() override { return Unexpected(); }
    bool boolean(bool) override { return Unexpected(); }
    bool number_integer(number_integer_t) override { return Unexpected(); }
    bool number_unsigned(number_unsigned_t) override { return Unexpected(); }
    bool number_float(number_float_t, const string_t &) override { return Unexpected(); }
    bool binary(binary_t &) override { return Unexpected(); }
    bool string(string_t &value) override;
    bool start_object(std::size_t) override;
    bool key(string_t &name) override;
    bool end_object() override {
        if (depth_ == 2) delivering_ = false;
        return --depth_, true;
    }
    bool start_array(std::size_t) override;
    bool end_array() override { return --depth_, true; }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) override;

private:
    bool Fail(const std::string &reason);
    bool Unexpected();
    std::size_t Line() const;

    std::string_view text_;
    const AccountNames &names_;
    const char *last_ = nullptr;
    Policy policy_;
    std::string error_;
    int depth_ = 0;
    std::string right_; // the name of the right whose list is being read, or "deliver"
    bool delivering_ = false; // within the delivery setting
    std::string field_;       // of the delivery setting, whose value is next
    Rights current_ = kNoRights;
    Rights seen_ = kNoRights;
    bool seenDelivery_ = false;
};

std::size_t PolicyReader::Line() const {
    const char *end = last_ ? last_ : text_.data();
    return 1 + static_cast<std::size_t>(std::count(text_.data(), end, '\n'));
}

bool PolicyReader::Fail(const std::string &reason) {
    error_ = "line " + std::to_string(Line()) + ": " + reason;
    return false;
}

bool PolicyReader::Unexpected() {
    if (right_ == "deliver" && depth_ >= 1)
        return Fail("\"deliver\" is an object of strings, such as {\"authn\": \"kerberos\", \"level\": \"integrity\"}");
    if (depth_ == 0 || (depth_ == 1 && right_.empty()))
        return Fail("a policy is one object of rights, such as {\"read\": [\"anonymous\", \"local\"]}");
    if (depth_ == 1) return Fail("the callers of \"" + right_ + "\" are a list of strings");
    return Fail("a caller of \"" + right_ + "\" is a string such as \"uid:0\" or \"group:adm\"");
}

bool PolicyReader::start_object(std::size_t) {
    if (depth_ == 1 && right_ == "deliver") delivering_ = true;
    else if (depth_ != 0) return Unexpected();
    ++depth_;
    return true;
}

bool PolicyReader::key(string_t &name) {
    if (delivering_) return field_ = name, true;
    if (name == "deliver") {
        if (seenDelivery_) return Fail("\"deliver\" is given twice");
        seenDelivery_ = true;
        right_ = name;
        return true;
    }
    static const std::pair<const char *, Rights> kRights[] = {
        {"read", kRead}, {"change", kChange}, {"subscribe", kSubscribe}};
    auto known = std::find_if(std::begin(kRights), std::end(kRights), [&](const auto &r) { return name == r.first; });
    if (known == std::end(kRights))
        return Fail("unknown right \"" + name + "\"; the rights are read, change and subscribe");
    if (seen_ & known->second) return Fail("\"" + name + "\" is given twice");
    seen_ = seen_ | known->second;
    current_ = known->second;
    right_ = name;
    return true;
}

bool PolicyReader::start_array(std::size_t) {
    if (depth_ != 1 || right_.empty() || right_ == "deliver") return Unexpected();
    ++depth_;
    return true;
}

bool PolicyReader::string(string_t &value) {
    if (delivering_ && depth_ == 2) {
        const std::string reason = policy_.delivery().Set(field_, value);
        return reason.empty() || Fail(reason);
    }
    if (depth_ != 2 || right_ == "deliver") return Unexpected();
    std::string reason;
    std::optional<Grantee> grantee = ParseGrantee(value, names_, &reason);
    if (!grantee) return Fail(reason);
    policy_.Grant(current_, std::move(*grantee));
    return true;
}

bool PolicyReader::parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) {
    // "[json.exception.parse_error.101] parse error at line 2, column 7: syntax error ...":
    // the line is told apart, the parser's words kept.
    std::string reason = e.what();
    const std::size_t column = reason.find("column ");
    const std::size_t colon = column == std::string::npos ? std::string::npos : reason.find(": ", column);
    if (colon != std::string::npos) reason = reason.substr(colon + 2);
    return Fail(reason);
}

template <typename Entry, typename Lookup>
std::optional<std::uint32_t> LookUp(const std::string &name, Lookup lookup) {
    std::vector<char> buffer(4096);
    Entry entry{};
    Entry *found = nullptr;
    int result = 0;
    while ((result = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (result != 0 || !found) return std::nullopt;
    if constexpr (std::is_same_v<Entry, struct passwd>)
        return found->pw_uid;
    else
        return found->gr_gid;
}

} // namespace

AccountNames AccountNames::System() {
    return {[](const std::string &name) -> std::optional<uid_t> { return LookUp<passwd>(name, ::getpwnam_r); },
            [](const std::string &name) -> std::optional<gid_t> { return LookUp<struct group>(name, ::getgrnam_r); }};
}

std::optional<Policy> ParsePolicy(std::string_view text, const AccountNames &names, std::string *error) {
    PolicyReader reader(text, names);
    const TrackedChars begin(text.data(), reader.last()), end(text.data() + text.size(), reader.last());
    if (!json::sax_parse(begin, end, &reader, nlohmann::detail::input_format_t::json, true, true)) {
        *error = reader.error();
        return std::nullopt;
    }
    return std::move(reader.policy());
}

std::optional<Policy> ReadPolicyFile(const std::string &path, std::string *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text(kMaxPolicyBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) {
        *error = path + ": cannot be read";
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxPolicyBytes) {
        *error = path + ": longer than " + std::to_string(kMaxPolicyBytes >> 20) + " MiB, which no policy needs";
        return std::nullopt;
    }
    std::optional<Policy> policy = ParsePolicy(text, AccountNames::System(), error);
    if (!policy) *error = path + " " + *error;
    return policy;
}

} // namespace dmi::provider
