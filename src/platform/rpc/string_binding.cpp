/*
 * Converts between separate binding parts and the text form
 * object@protseq:address[endpoint,options], where a backslash makes the next character literal.
 * Composing escapes in each part the characters at which parsing would stop, so the two sets of
 * special characters must change together. Parsing only splits and unescapes.
 */
#include "platform/rpc/string_binding.h"

namespace dmi::rpc {
namespace {

void AppendEscaped(std::string &out, std::string_view part, std::string_view special) {
    for (char c : part) {
        // The backslash is escaped whatever the set, since ReadPart would otherwise swallow it.
        if (c == '\\' || special.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
}

// Reads up to the first unescaped character of `stops` (or the end), unescaping.
// Returns the index of the stop character, or text.size().
std::size_t ReadPart(std::string_view text, std::size_t from, std::string_view stops, std::string &out,
                     bool &badEscape) {
    std::size_t i = from;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            // A final backslash has nothing to escape. The flag is set but never cleared, so
            // callers can test it after each part.
            if (i + 1 == text.size()) {
                badEscape = true;
                return i;
            }
            out.push_back(text[++i]);
            continue;
        }
        if (stops.find(c) != std::string_view::npos) return i;
        out.push_back(c);
    }
    return i;
}

} // namespace

std::string ComposeStringBinding(const StringBindingParts &p) {
    std::string out;
    if (!p.objectUuid.empty()) {
        AppendEscaped(out, p.objectUuid, "@:[],=");
        out.push_back('@');
    }
    AppendEscaped(out, p.protseq, "@:[],=");
    out.push_back(':');
    // The colon is left unescaped because parsing does not stop at one here, which keeps an IPv6
    // address readable.
    AppendEscaped(out, p.networkAddress, "@[],=");
    // Options alone still need the brackets and the comma, giving [,options] with an empty
    // endpoint.
    if (!p.endpoint.empty() || !p.options.empty()) {
        out.push_back('[');
        AppendEscaped(out, p.endpoint, "@[],=");
        if (!p.options.empty()) {
            out.push_back(',');
            AppendEscaped(out, p.options, "@[]");
        }
        out.push_back(']');
    }
    return out;
}

RpcStatus ParseStringBinding(std::string_view text, StringBindingParts &parts) {
    StringBindingParts p;
    bool bad = false;
    std::string first;
    // The stop character tells what was read: @ means an object, a colon means the protocol
    // sequence.
    std::size_t at = ReadPart(text, 0, "@:", first, bad);
    if (bad || at == text.size()) return RPC_S_INVALID_STRING_BINDING;
    if (text[at] == '@') {
        p.objectUuid = std::move(first);
        at = ReadPart(text, at + 1, "@:", p.protseq, bad);
        if (bad || at == text.size() || text[at] != ':') return RPC_S_INVALID_STRING_BINDING;
    } else {
        p.protseq = std::move(first);
    }
    if (p.protseq.empty()) return RPC_S_INVALID_STRING_BINDING;
    at = ReadPart(text, at + 1, "[]@,=", p.networkAddress, bad);
    if (bad) return RPC_S_INVALID_STRING_BINDING;
    if (at < text.size()) {
        if (text[at] != '[') return RPC_S_INVALID_STRING_BINDING;
        at = ReadPart(text, at + 1, "[],=@", p.endpoint, bad);
        if (bad || at == text.size()) return RPC_S_INVALID_STRING_BINDING;
        if (text[at] == ',') at = ReadPart(text, at + 1, "[]@", p.options, bad);
        // The closing bracket must be the last character, so a:b[1]c is refused. The index test
        // comes first and keeps text[at] in range when no bracket was found.
        if (bad || at != text.size() - 1 || text[at] != ']') return RPC_S_INVALID_STRING_BINDING;
    }
    // Assigned only on success, so a failed parse leaves the caller's parts as they were.
    parts = std::move(p);
    return RPC_S_OK;
}

} // namespace dmi::rpc
