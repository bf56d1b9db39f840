// The tokens of a MIF text: words (keywords and bare names such as Read-Only), integer
// constants, literal strings (adjacent ones joined, escapes resolved) and separators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dmi::provider {

struct MifToken {
    enum class Kind { kWord, kInteger, kString, kSymbol, kEnd };
    Kind kind = Kind::kEnd;
    std::string text;        // word, string contents, or the separator character
    std::uint64_t magnitude = 0; // of an integer
    bool negative = false;
    int line = 0;
};

struct MifLexResult {
    std::vector<MifToken> tokens; // ends with a kEnd token unless `error` is set
    std::string error;            // "line N: ..." for the first lexical error
};

// At most `maxTokens` tokens; a longer text is an error.
MifLexResult LexMif(std::string_view text, std::size_t maxTokens);

} // namespace dmi::provider
