/*
 * Splits MIF text into tokens in one pass. Run alternates between SkipBlank, which passes white
 * space and double-slash comments, and Next, which picks the kind of token from its first
 * character and leaves numbers and strings to Integer and String. at_ and line_ are the shared
 * position and have to be kept in step, or errors name the wrong line. A helper reports failure by
 * returning a non-empty message, and the first one ends the run.
 */
#include "provider/mif_lexer.h"

#include <cctype>

namespace dmi::provider {
namespace {

class Lexer {
public:
    // Good for one Run, as the position is not reset. The text is only viewed and must stay alive
    // until Run returns.
    Lexer(std::string_view text, std::size_t maxTokens) : text_(text), maxTokens_(maxTokens) {}

    MifLexResult Run() {
        MifLexResult result;
        while (result.error.empty()) {
            SkipBlank();
            if (at_ >= text_.size()) break;
            // Tested once more text is known to follow, so exactly maxTokens tokens still pass.
            // The end token added below is not counted.
            if (result.tokens.size() >= maxTokens_) {
                result.error = Where() + "too many tokens";
                break;
            }
            MifToken token;
            token.line = line_;
            result.error = Next(&token);
            if (result.error.empty()) result.tokens.push_back(std::move(token));
        }
        // Added after an error too, so the list is never empty. A default MifToken already has the
        // kind kEnd.
        MifToken end;
        end.line = line_;
        result.tokens.push_back(end);
        return result;
    }

private:
    std::string Where() const { return "line " + std::to_string(line_) + ": "; }

    // A comment is skipped up to its newline, not past it, so that the newline branch counts the
    // line.
    void SkipBlank() {
        while (at_ < text_.size()) {
            char c = text_[at_];
            if (c == '\n') {
                ++line_;
                ++at_;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++at_;
            } else if (c == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '/') {
                while (at_ < text_.size() && text_[at_] != '\n') ++at_;
            } else {
                break;
            }
        }
    }

    static bool WordChar(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    }

    std::string Next(MifToken *token) {
        char c = text_[at_];
        if (std::isalpha(static_cast<unsigned char>(c))) {
            std::size_t start = at_;
            while (at_ < text_.size() && WordChar(text_[at_])) ++at_;
            token->kind = MifToken::Kind::kWord;
            token->text = text_.substr(start, at_ - start);
            return {};
        }
        // A minus starts a number only with a digit right behind it. Within a word such as
        // Read-Only it is a word character.
        if (std::isdigit(static_cast<unsigned char>(c)) ||
            (c == '-' && at_ + 1 < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_ + 1])))) {
            return Integer(token);
        }
        if (c == '"') return String(token);
        if (c == '=' || c == ',' || c == '{' || c == '}' || c == '(' || c == ')' || c == '*') {
            token->kind = MifToken::Kind::kSymbol;
            token->text = std::string(1, c);
            ++at_;
            return {};
        }
        return Where() + "unexpected character";
    }

    // A leading 0 means octal: 017 gives 15, 08 has a bad digit, and a lone 0 gives 0. The sign is
    // kept apart, so the magnitude may use all 64 bits.
    std::string Integer(MifToken *token) {
        token->kind = MifToken::Kind::kInteger;
        if (text_[at_] == '-') {
            token->negative = true;
            ++at_;
        }
        unsigned base = 10;
        if (text_[at_] == '0' && at_ + 1 < text_.size() && (text_[at_ + 1] == 'x' || text_[at_ + 1] == 'X')) {
            base = 16;
            at_ += 2;
        } else if (text_[at_] == '0') {
            base = 8;
        }
        std::size_t start = at_;
        std::uint64_t value = 0;
        // Letters are read as well, so 12ab is an error and not a number followed by a word.
        while (at_ < text_.size() && std::isalnum(static_cast<unsigned char>(text_[at_]))) {
            int digit = DigitValue(text_[at_]);
            if (digit < 0 || static_cast<unsigned>(digit) >= base) {
                return Where() + "bad digit in a number";
            }
            // Finds an overflow before it happens. In base 10, 1844674407370955161 may take a
            // further 5, giving UINT64_MAX, but not a 6.
            if (value > (UINT64_MAX - static_cast<unsigned>(digit)) / base) {
                return Where() + "number too large";
            }
            value = value * base + static_cast<unsigned>(digit);
            ++at_;
        }
        if (at_ == start && base == 16) return Where() + "hexadecimal number without digits";
        token->magnitude = value;
        return {};
    }

    static int DigitValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    std::string String(MifToken *token) {
        token->kind = MifToken::Kind::kString;
        for (;;) {
            if (std::string error = OneString(&token->text); !error.empty()) return error;
            // Looks past blanks for another string to join. If there is none, position and line go
            // back together; with at_ alone restored, the skipped newlines would be counted twice.
            std::size_t mark = at_;
            int markLine = line_;
            SkipBlank();
            if (at_ < text_.size() && text_[at_] == '"') continue;
            at_ = mark;
            line_ = markLine;
            return {};
        }
    }

    std::string OneString(std::string *out) {
        int startLine = line_;
        ++at_;
        while (at_ < text_.size()) {
            char c = text_[at_++];
            if (c == '"') return {};
            if (c == '\n') ++line_;
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            // A backslash as the last character ends the loop and is reported as an unclosed
            // string.
            if (at_ >= text_.size()) break;
            char e = text_[at_++];
            switch (e) {
            case 'a': out->push_back('\a'); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'n': out->push_back('\n'); break;
            case 'r': out->push_back('\r'); break;
            case 't': out->push_back('\t'); break;
            case 'v': out->push_back('\v'); break;
            case '\\': out->push_back('\\'); break;
            case '"': out->push_back('"'); break;
            case 'x':
            case 'o': {
                // One or two hex digits, or one to three octal ones: \x41 and \o101 both give the
                // letter A, while \o777 is 511 and refused.
                unsigned base = e == 'x' ? 16 : 8;
                unsigned most = e == 'x' ? 2 : 3;
                unsigned value = 0;
                unsigned count = 0;
                while (count < most && at_ < text_.size()) {
                    int digit = DigitValue(text_[at_]);
                    if (digit < 0 || static_cast<unsigned>(digit) >= base) break;
                    value = value * base + static_cast<unsigned>(digit);
                    ++at_;
                    ++count;
                }
                if (count == 0 || value > 0xFF) return Where() + "bad \\" + e + " escape in a string";
                out->push_back(static_cast<char>(value));
                break;
            }
            default:
                return Where() + "unknown escape after a backslash";
            }
        }
        // Uses the line of the opening quote, since line_ has by now reached the end of the text.
        return "line " + std::to_string(startLine) + ": string not closed";
    }

    std::string_view text_;
    std::size_t maxTokens_;
    std::size_t at_ = 0;
    int line_ = 1;
};

} // namespace

MifLexResult LexMif(std::string_view text, std::size_t maxTokens) {
    return Lexer(text, maxTokens).Run();
}

} // namespace dmi::provider
