#include "provider/mif_parser.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "provider/mif_lexer.h"
#include "provider/rows.h"

namespace dmi::provider {
namespace {

using Kind = MifToken::Kind;

// Compares without regard to case. The sizes are compared first because std::equal reads as many
// characters of b as a has.
bool SameWord(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A value as written, before it is matched with an attribute's type. Sign and magnitude stay apart
// because the allowed range depends on both. kNone means that nothing was written, which lets
// RowStatement tell an empty slot from an explicit Unknown. For kPath, text holds the path's name.
struct Literal {
    enum class Form { kNone, kInteger, kString, kUnknown, kUnsupported, kPath };
    Form form = Form::kNone;
    std::uint64_t magnitude = 0;
    bool negative = false;
    std::string text;
    int line = 0;
};

struct TypeInfo {
    DmiDataType type;
    DmiUnsigned size; // octets of a fixed-size type; 0 when (n) gives it
};

// The keys are in lower case, so a word must go through Lower before it is looked up. IsKeyword
// reads this map too: a type added here is also quoted by name in messages.
const std::map<std::string, TypeInfo> &TypeKeywords() {
    static const std::map<std::string, TypeInfo> keywords = {
        {"counter", {MIF_COUNTER, 4}},       {"counter64", {MIF_COUNTER64, 8}},
        {"gauge", {MIF_GAUGE, 4}},           {"integer", {MIF_INTEGER, 4}},
        {"int", {MIF_INTEGER, 4}},           {"integer64", {MIF_INTEGER64, 8}},
        {"int64", {MIF_INTEGER64, 8}},       {"octetstring", {MIF_OCTETSTRING, 0}},
        {"displaystring", {MIF_DISPLAYSTRING, 0}}, {"string", {MIF_DISPLAYSTRING, 0}},
        {"date", {MIF_DATE, sizeof(DmiTimestamp)}},
    };
    return keywords;
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

class Parser {
public:
    // Good for one Run. The tokens, limits and result are held by reference and must outlive the
    // parser. References to single tokens stay valid throughout, because the list is not changed.
    Parser(const std::vector<MifToken> &tokens, MifKind kind, const Limits &limits, MifResult &result)
        : tokens_(tokens), kind_(kind), limits_(limits), result_(result) {}

    void Run() {
        try {
            // Group text is normally a series of bare blocks, but it may also come wrapped in a
            // component; the first two tokens decide. Abort ends the parse here without a message,
            // since an error has been recorded before it is thrown.
            if (kind_ == MifKind::kGroups && !(IsWord(Peek(), "start") && IsWord(Peek(1), "component"))) {
                GroupItems();
            } else {
                ComponentBlock();
            }
        } catch (const Abort &) {
        }
    }

private:
    struct Drop {};     // the current block is abandoned after an error; skip to its end
    struct Rejected {}; // the block just closed is left out after an error
    struct Abort {};    // too many errors, or the text ended inside a block

    // Looking beyond the end gives the last token, the kEnd one, so Peek(1) needs no bounds check
    // in its callers. The list must not be empty, which holds because LexMif adds the end token in
    // any case.
    const MifToken &Peek(std::size_t ahead = 0) const {
        return tokens_[std::min(at_ + ahead, tokens_.size() - 1)];
    }
    // Does not step past the end token: once there, it returns that token again on each call.
    const MifToken &Take() {
        const MifToken &token = tokens_[at_];
        if (at_ + 1 < tokens_.size()) ++at_;
        return token;
    }
    static bool IsWord(const MifToken &token, std::string_view word) {
        return token.kind == Kind::kWord && SameWord(token.text, word);
    }
    static bool IsSymbol(const MifToken &token, char symbol) {
        return token.kind == Kind::kSymbol && token.text[0] == symbol;
    }
    // Messages go back to the caller, and the text may be a file the caller could not read:
    // they quote the MIF's own words and symbols, nothing else of the text.
    static std::string Describe(const MifToken &token) {
        switch (token.kind) {
        case Kind::kEnd: return "the end of the text";
        case Kind::kString: return "a string";
        case Kind::kInteger: return "a number";
        case Kind::kSymbol: return "'" + token.text + "'";
        default: return IsKeyword(token.text) ? "'" + token.text + "'" : "a word that is no MIF keyword";
        }
    }
    // Serves the messages only; the grammar goes by IsWord. A statement word missing from this set
    // would still parse, but would be described as no keyword.
    static bool IsKeyword(const std::string &word) {
        static const std::set<std::string> kKeywords{
            "access", "attribute", "class", "component", "description", "end", "enum", "group", "id", "key",
            "language", "name", "path", "pragma", "start", "storage", "table", "type", "unknown", "unsupported", "value"};
        const std::string lower = Lower(word);
        return kKeywords.contains(lower) || TypeKeywords().contains(lower);
    }

    // May throw. The error that reaches limits_.mifErrors is still recorded, then the parse ends,
    // so code after a call to Error runs only while the list is below the limit.
    void Error(int line, const std::string &message) {
        result_.errors.push_back("line " + std::to_string(line) + ": " + message);
        if (result_.errors.size() >= limits_.mifErrors) throw Abort{};
    }
    // For an error while a block is still open: Drop makes Block read on to that block's End.
    [[noreturn]] void Fail(int line, const std::string &message) {
        Error(line, message);
        throw Drop{};
    }
    // For the checks made once a block is closed.
    [[noreturn]] void Reject(int line, const std::string &message) {
        // The End has been consumed by now. With Drop instead, SkipBlock would swallow what
        // follows, up to the next End of the same kind.
        Error(line, message);
        throw Rejected{};
    }
    // Leaves the offending token in place. At the end of the text it throws Abort, because after
    // Drop the component loop would go round once more and report the same end a second time.
    [[noreturn]] void Unexpected(const std::string &wanted) {
        const MifToken &token = Peek();
        Error(token.line, "expected " + wanted + ", found " + Describe(token));
        if (token.kind == Kind::kEnd) throw Abort{};
        throw Drop{};
    }

    void ExpectSymbol(char symbol) {
        if (!IsSymbol(Peek(), symbol)) Unexpected(std::string("'") + symbol + "'");
        Take();
    }
    std::string ExpectString(const char *what) {
        ExpectSymbol('=');
        if (Peek().kind != Kind::kString) Unexpected(std::string("a string for ") + what);
        return Take().text;
    }
    std::uint64_t ExpectId(const char *what) {
        ExpectSymbol('=');
        return ExpectNumber(what);
    }
    // Zero is refused along with negative and oversized numbers. That leaves 0 free to mean that
    // no ID was given, which the checks at the end of a block rely on.
    std::uint64_t ExpectNumber(const char *what) {
        const MifToken &token = Peek();
        if (token.kind != Kind::kInteger) Unexpected(std::string("a number for ") + what);
        Take();
        if (token.negative || token.magnitude == 0 || token.magnitude > UINT32_MAX) {
            Fail(token.line, std::string(what) + " out of range");
        }
        return token.magnitude;
    }
    std::string ExpectName(const char *what) { // a word or a string
        // Access = Read-Only and Access = "Read-Only" are therefore read alike.
        ExpectSymbol('=');
        if (Peek().kind != Kind::kWord && Peek().kind != Kind::kString) Unexpected(std::string("a value for ") + what);
        return Take().text;
    }

    // Called before each statement of a block. At the matching End it consumes both words and
    // returns true. The End of another block is an error and stays in place: inside a group, End
    // Table raises Drop, and SkipBlock then looks for End Group. As the end of the text throws, a
    // false return also promises that the next Take moves forward.
    bool AtEnd(std::string_view block) {
        if (IsWord(Peek(), "end")) {
            if (IsWord(Peek(1), block)) {
                Take();
                Take();
                return true;
            }
            const MifToken &which = Peek(1);
            Error(Peek().line, "expected 'End " + std::string(block) + "', found " +
                                   (IsKeyword(which.text) ? "'End " + which.text + "'" : "'End' and " + Describe(which)));
            throw Drop{};
        }
        if (Peek().kind == Kind::kEnd) {
            Error(Peek().line, "expected 'End " + std::string(block) + "', found the end of the text");
            throw Abort{};
        }
        return false;
    }

    // After an error: on past the `End <block>` that closes the block in error.
    void SkipBlock(std::string_view block) {
        // Nesting is not tracked: everything, inner blocks included, is passed over up to the
        // first End of this kind. If the text runs out first, no further message is added, because
        // the error that led here is already recorded.
        while (Peek().kind != Kind::kEnd) {
            if (IsWord(Peek(), "end") && IsWord(Peek(1), block)) {
                Take();
                Take();
                return;
            }
            Take();
        }
        throw Abort{};
    }

    // Runs the parser of one block so that an error costs only that block. After Rejected nothing
    // is skipped, since the End has been read. Abort is not caught here and goes through to Run.
    template <typename F>
    void Block(std::string_view block, F &&body) {
        try {
            body();
        } catch (const Drop &) {
            SkipBlock(block);
        } catch (const Rejected &) {
        }
    }

    // ---------------------------------------------------------------- component

    void ComponentBlock() {
        // Kept for the checks after the loop, which report against the start of the component.
        int line = Peek().line;
        if (!IsWord(Peek(), "start") || !IsWord(Peek(1), "component")) {
            Error(line, "expected 'Start Component', found " + Describe(Peek()));
            return;
        }
        Take();
        Take();
        bool closed = false;
        while (!closed) {
            // An error in a statement of the component itself, such as Name without a string, does
            // not end the block. Reading resumes at the next Start or End Component, and the
            // statements in between are lost.
            try {
                closed = ComponentItem();
            } catch (const Drop &) {
                SkipToNextItem();
            }
        }
        // The error is recorded, but the component read so far stays in the result.
        if (Peek().kind != Kind::kEnd) Error(Peek().line, "text after 'End Component'");
        Component &component = result_.component;
        // Group text wrapped in a component is spared these checks. They call Error and not
        // Reject, so one run can report several of them. A group 1 that was left out after an
        // error of its own is missing here too and brings this further message.
        if (kind_ == MifKind::kComponent) {
            if (component.name.empty()) Error(line, "the component has no Name");
            if (component.language.empty()) Error(line, "the component has no Language statement");
            if (!component.groups.count(1)) Error(line, "the component has no group with ID 1 (ComponentID)");
        }
    }

    // Returns true at `End Component`.
    bool ComponentItem() {
        const MifToken &token = Peek();
        Component &component = result_.component;
        if (IsWord(token, "start")) {
            BlockItem();
        } else if (IsWord(token, "end") && IsWord(Peek(1), "component")) {
            Take();
            Take();
            return true;
        } else if (token.kind == Kind::kEnd) {
            Error(token.line, "expected 'End Component', found the end of the text");
            throw Abort{};
        } else if (IsWord(token, "name")) {
            Take();
            component.name = ExpectString("Name");
        } else if (IsWord(token, "description")) {
            Take();
            component.description = ExpectString("Description");
        } else if (IsWord(token, "pragma")) {
            Take();
            component.pragma = ExpectString("Pragma");
        } else if (IsWord(token, "language")) {
            Take();
            component.language = ExpectString("Language");
        } else {
            Unexpected("a component statement or block");
        }
        return false;
    }

    // Stops in front of Start or End Component without consuming it. The End of another block is
    // passed over.
    void SkipToNextItem() {
        while (Peek().kind != Kind::kEnd && !IsWord(Peek(), "start") &&
               !(IsWord(Peek(), "end") && IsWord(Peek(1), "component"))) {
            Take();
        }
    }

    void GroupItems() {
        while (Peek().kind != Kind::kEnd) {
            try {
                // Only Start may begin an item here. Statements such as Name belong to a component
                // and are refused.
                if (!IsWord(Peek(), "start")) Unexpected("'Start Group', 'Start Table', 'Start Enum' or 'Start Path'");
                BlockItem();
            } catch (const Drop &) {
                SkipToNextItem();
            }
        }
    }

    // Expects Start as the next token. An unknown word after it raises Drop outside Block, so the
    // exception reaches the component or group loop, which looks for the next item.
    void BlockItem() {
        Take(); // Start
        const MifToken &what = Peek();
        int line = what.line;
        if (IsWord(what, "group")) {
            Take();
            Block("Group", [&] { GroupBlock(line); });
        } else if (IsWord(what, "table")) {
            Take();
            Block("Table", [&] { TableBlock(line); });
        } else if (IsWord(what, "enum")) {
            Take();
            Block("Enum", [&] { NamedEnum(line); });
        } else if (IsWord(what, "path")) {
            Take();
            Block("Path", [&] { PathBlock(line); });
        } else {
            Unexpected("'Group', 'Table', 'Enum' or 'Path' after 'Start'");
        }
    }

    // --------------------------------------------------------------- path, enum

    void PathBlock(int line) {
        // Apart from Name, each statement pairs an operating system name with a program, and
        // several may be given. The finished path serves the values written as a star and a path
        // name that come after it; Convert finds them with FindPath.
        Path path;
        while (!AtEnd("Path")) {
            if (IsWord(Peek(), "name")) {
                Take();
                path.name = ExpectString("Name");
                continue;
            }
            if (Peek().kind != Kind::kWord) Unexpected("an operating system name or 'End Path'");
            PathTarget target;
            target.system = Take().text;
            std::string program = ExpectName("a program path");
            // The marker may be a bare word with a hyphen or a string with a space. In that case
            // program is left empty, and directInterface tells the two kinds of target apart.
            if (SameWord(program, "direct-interface") || SameWord(program, "direct interface")) {
                target.directInterface = true;
            } else {
                target.program = program;
            }
            path.targets.push_back(std::move(target));
        }
        if (path.name.empty()) Reject(line, "the path has no Name");
        if (path.targets.empty()) Reject(line, "the path names no program");
        if (FindPath(result_.component, path.name)) Reject(line, "a path named \"" + path.name + "\" already exists");
        result_.component.paths.push_back(std::move(path));
    }

    // Reads the items of both kinds of enumeration through End Enum. name is null for one written
    // inside an attribute, where a Name statement is then refused like any stray word. The list
    // can come back empty, and the callers turn that into an error.
    std::vector<EnumItem> EnumItems(std::string *name) {
        std::vector<EnumItem> items;
        while (!AtEnd("Enum")) {
            const MifToken &token = Peek();
            if (name && IsWord(token, "name")) {
                Take();
                *name = ExpectString("Name");
            } else if (IsWord(token, "type")) {
                Take();
                std::string type = ExpectName("Type");
                if (!SameWord(type, "integer") && !SameWord(type, "int")) {
                    Fail(token.line, "an enumeration's Type must be Integer");
                }
            } else if (token.kind == Kind::kInteger) {
                Take();
                std::int64_t value = token.negative ? -static_cast<std::int64_t>(token.magnitude)
                                                    : static_cast<std::int64_t>(token.magnitude);
                // The range of a 32-bit signed integer: -2147483648 passes, 2147483648 does not.
                if (token.magnitude > (token.negative ? 0x80000000ull : 0x7FFFFFFFull)) {
                    Fail(token.line, "enumeration value out of range");
                }
                std::string text = ExpectString("an enumeration text");
                // Values must differ from each other, but two items may share a text.
                for (const EnumItem &item : items) {
                    if (item.value == value) Fail(token.line, "enumeration value " + std::to_string(value) + " given twice");
                }
                if (items.size() >= limits_.enumItems) Fail(token.line, "too many enumeration values");
                items.push_back({static_cast<DmiInteger>(value), std::move(text)});
            } else {
                Unexpected("a value = \"text\" pair or 'End Enum'");
            }
        }
        return items;
    }

    void NamedEnum(int line) {
        std::string name;
        std::vector<EnumItem> items = EnumItems(&name);
        if (items.empty()) Reject(line, "the enumeration has no values");
        if (name.empty()) Reject(line, "an enumeration outside an attribute needs a Name");
        // The name is stored in lower case because TypeStatement looks it up that way. emplace
        // does not overwrite, so on a clash the earlier enumeration stays in use.
        if (!enums_.emplace(Lower(name), std::move(items)).second) {
            Reject(line, "an enumeration of that name already exists");
        }
    }

    // ---------------------------------------------------------------- attribute

    Literal ParseLiteral() {
        // Each form leaves its last token for the common Take at the end; for a path the star is
        // taken first, so that the name is the last one. The result is never kNone, since anything
        // that is not a value throws.
        const MifToken &token = Peek();
        Literal literal;
        literal.line = token.line;
        if (token.kind == Kind::kInteger) {
            literal.form = Literal::Form::kInteger;
            literal.magnitude = token.magnitude;
            literal.negative = token.negative;
        } else if (token.kind == Kind::kString) {
            literal.form = Literal::Form::kString;
            literal.text = token.text;
        } else if (IsWord(token, "unknown")) {
            literal.form = Literal::Form::kUnknown;
        } else if (IsWord(token, "unsupported")) {
            literal.form = Literal::Form::kUnsupported;
        } else if (IsSymbol(token, '*')) {
            Take();
            if (Peek().kind != Kind::kString) Unexpected("a path name after '*'");
            literal.form = Literal::Form::kPath;
            literal.text = Peek().text;
        } else {
            Unexpected("a value");
        }
        Take();
        return literal;
    }

    // The value a literal gives an attribute, or an error message.
    std::string Convert(const Literal &literal, const Attribute &attribute, Value *out) {
        // An empty string returned means success. The forms below that carry no value of their own
        // are settled first, because they are accepted for an attribute of any type.
        DmiDataType type = WireType(attribute);
        switch (literal.form) {
        case Literal::Form::kNone:
        case Literal::Form::kUnknown:
            *out = Value::Missing(type, ValueState::kUnknown);
            return {};
        case Literal::Form::kUnsupported:
            *out = Value::Missing(type, ValueState::kUnsupported);
            return {};
        case Literal::Form::kPath:
            if (!FindPath(result_.component, literal.text)) {
                return "no Path block of that name comes before this value";
            }
            *out = Value::Missing(type, ValueState::kInstrumented);
            out->text = literal.text;
            return {};
        default:
            break;
        }
        // Has to come before the type checks: an enumerated attribute has the type MIF_INTEGER,
        // yet it takes a text as well as a number.
        if (attribute.enumerated) return ConvertEnumerated(literal, attribute, out);
        if (IsStringType(type)) {
            if (literal.form != Literal::Form::kString) return "expected a string value";
            // A date is judged by NormalizeTimestamp and not by maxSize, and it is stored in the
            // form that function returns.
            if (type == MIF_DATE) {
                std::optional<std::string> record = NormalizeTimestamp(literal.text);
                if (!record) return "the value is not a date";
                *out = Value::Date(std::move(*record));
                return {};
            }
            // Counts octets after the lexer has resolved the escapes, so \x41 counts as one.
            if (literal.text.size() > attribute.maxSize) {
                return "value longer than the " + std::to_string(attribute.maxSize) + " octets its type allows";
            }
            *out = Value::String(literal.text, type);
            return {};
        }
        if (literal.form != Literal::Form::kInteger) return "expected a number";
        // The largest magnitude allowed for this type and sign. For a negative counter or gauge it
        // is 0, so only -0 passes. Signed types reach one further down than up: -2147483648 but
        // 2147483647 for MIF_INTEGER.
        std::uint64_t most = 0;
        switch (type) {
        case MIF_COUNTER:
        case MIF_GAUGE: most = literal.negative ? 0 : UINT32_MAX; break;
        case MIF_COUNTER64: most = literal.negative ? 0 : UINT64_MAX; break;
        case MIF_INTEGER: most = literal.negative ? 0x80000000ull : 0x7FFFFFFFull; break;
        default: most = literal.negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull; break;
        }
        if (literal.magnitude > most) return "number out of range for the attribute's type";
        // Negates in unsigned arithmetic: 5 becomes 0xFFFFFFFFFFFFFFFB, which is -5 once cast to
        // signed. This also holds for 0x8000000000000000, which has no positive std::int64_t to
        // negate.
        std::uint64_t number = literal.negative ? ~literal.magnitude + 1 : literal.magnitude;
        *out = IsSignedType(type) ? Value::Signed(static_cast<std::int64_t>(number), type)
                                  : Value::Unsigned(number, type);
        return {};
    }

    // Gets only strings and integers, as Convert has dealt with the other forms. Texts are
    // compared without regard to case, and the first match wins if two items share a text. What is
    // stored is the item's number, not its text.
    static std::string ConvertEnumerated(const Literal &literal, const Attribute &attribute, Value *out) {
        for (const EnumItem &item : attribute.enumItems) {
            bool same = false;
            if (literal.form == Literal::Form::kString) {
                same = SameWord(item.text, literal.text);
            } else if (literal.magnitude <= 0x80000000ull) {
                // The bound tested above keeps this cast and the negation in range. A greater
                // magnitude can match no item, so it ends in the error below.
                std::int64_t number = static_cast<std::int64_t>(literal.magnitude);
                same = item.value == (literal.negative ? -number : number);
            }
            if (same) {
                *out = Value::Signed(item.value, MIF_INTEGER);
                return {};
            }
        }
        return "value is not in the attribute's enumeration";
    }

    // Accepts three forms: Start Enum with the items written in place, a string naming an earlier
    // enumeration, or a type keyword. Both enumerated forms make the attribute a MIF_INTEGER of 4
    // octets.
    void TypeStatement(Attribute &attribute) {
        ExpectSymbol('=');
        const MifToken &token = Peek();
        if (IsWord(token, "start")) {
            Take();
            if (!IsWord(Peek(), "enum")) Unexpected("'Enum' after 'Start'");
            int line = Take().line;
            attribute.enumItems = EnumItems(nullptr);
            // End Enum has been read, but the attribute is still open. That is why this is Fail
            // and not Reject: Drop has to skip on to End Attribute.
            if (attribute.enumItems.empty()) Fail(line, "the enumeration has no values");
            attribute.enumerated = true;
            attribute.type = MIF_INTEGER;
            attribute.maxSize = 4;
            return;
        }
        if (token.kind == Kind::kString) {
            auto found = enums_.find(Lower(token.text));
            if (found == enums_.end()) Fail(token.line, "no enumeration of that name comes before it");
            Take();
            // Copied and not moved, because later attributes may name the same enumeration.
            attribute.enumItems = found->second;
            attribute.enumerated = true;
            attribute.type = MIF_INTEGER;
            attribute.maxSize = 4;
            return;
        }
        if (token.kind != Kind::kWord) Unexpected("a data type");
        auto found = TypeKeywords().find(Lower(token.text));
        if (found == TypeKeywords().end()) Fail(token.line, "unknown data type");
        Take();
        attribute.type = found->second.type;
        attribute.maxSize = found->second.size;
        // Only these two types take a size in parentheses: String(64) sets maxSize to 64. A size
        // of 0 is refused by ExpectNumber.
        if (attribute.type == MIF_OCTETSTRING || attribute.type == MIF_DISPLAYSTRING) {
            ExpectSymbol('(');
            std::uint64_t size = ExpectNumber("a string size");
            ExpectSymbol(')');
            attribute.maxSize = static_cast<DmiUnsigned>(size);
        }
    }

    // Called with Start Attribute consumed; reads through End Attribute. The value is held as a
    // Literal until then, because Value may be written before Type and cannot be converted without
    // it.
    Attribute AttributeBlock(int line) {
        Attribute attribute;
        Literal value;
        bool typed = false;
        while (!AtEnd("Attribute")) {
            const MifToken &token = Peek();
            Take();
            if (IsWord(token, "name")) {
                attribute.name = ExpectString("Name");
            } else if (IsWord(token, "description")) {
                attribute.description = ExpectString("Description");
            } else if (IsWord(token, "pragma")) {
                attribute.pragma = ExpectString("Pragma");
            } else if (IsWord(token, "id")) {
                attribute.id = static_cast<DmiId>(ExpectId("ID"));
            } else if (IsWord(token, "type")) {
                TypeStatement(attribute);
                typed = true;
            } else if (IsWord(token, "access")) {
                std::string access = ExpectName("Access");
                if (SameWord(access, "read-only")) attribute.access = MIF_READ_ONLY;
                else if (SameWord(access, "read-write")) attribute.access = MIF_READ_WRITE;
                else if (SameWord(access, "write-only")) attribute.access = MIF_WRITE_ONLY;
                else Fail(token.line, "unknown Access");
            } else if (IsWord(token, "storage")) {
                std::string storage = ExpectName("Storage");
                if (SameWord(storage, "common")) attribute.storage = MIF_COMMON;
                else if (SameWord(storage, "specific")) attribute.storage = MIF_SPECIFIC;
                else Fail(token.line, "unknown Storage");
            } else if (IsWord(token, "value")) {
                ExpectSymbol('=');
                value = ParseLiteral();
            } else {
                // Steps back so that Unexpected describes this token and not the one after it. The
                // Take above did move, since AtEnd has ruled out the end token.
                --at_;
                Unexpected("an attribute statement or 'End Attribute'");
            }
        }
        if (attribute.name.empty()) Reject(line, "the attribute has no Name");
        if (attribute.id == 0) Reject(line, "the attribute has no ID");
        if (!typed) Reject(line, "the attribute has no Type");
        // Runs without a Value statement too: kNone yields an unknown value and cannot fail, so
        // value.line is set whenever it is reported.
        if (std::string error = Convert(value, attribute, &attribute.initial); !error.empty()) {
            Reject(value.line, error);
        }
        return attribute;
    }

    // -------------------------------------------------------------------- group

    void AddGroup(Group group, int line) {
        // Groups and tables share this map and hence one set of IDs. Both callers have read past
        // the End, which is why errors here use Reject. Templates do not come this way and do not
        // count toward the limit.
        Component &component = result_.component;
        if (component.groups.count(group.id)) Reject(line, "group ID " + std::to_string(group.id) + " is used twice");
        if (component.groups.size() >= limits_.groupsPerComponent) Reject(line, "too many groups");
        component.groups.emplace(group.id, std::move(group));
    }

    // Without an ID the finished group becomes a template for tables; with one it goes into the
    // component. After a failed attribute it is read to its End and then left out.
    void GroupBlock(int line) {
        Group group;
        std::set<DmiId> ids;
        bool attributeFailed = false;
        while (!AtEnd("Group")) {
            const MifToken &token = Peek();
            if (IsWord(token, "start")) {
                if (!IsWord(Peek(1), "attribute")) {
                    // Takes Start so that the message names the word after it.
                    Take();
                    Unexpected("'Attribute' after 'Start'");
                }
                Take();
                Take();
                if (group.attributes.size() >= limits_.attributesPerGroup) Fail(token.line, "too many attributes");
                Attribute attribute;
                // Caught here and not left to Block, so that the group's other attributes are
                // still read and their errors show up in the same run.
                try {
                    attribute = AttributeBlock(token.line);
                } catch (const Drop &) {
                    SkipBlock("Attribute");
                    attributeFailed = true;
                    continue;
                } catch (const Rejected &) {
                    attributeFailed = true;
                    continue;
                }
                if (!ids.insert(attribute.id).second) {
                    // The later attribute is left out and the group goes on with the first one.
                    // attributeFailed stays unset, so the group itself may still be added, next to
                    // the recorded error.
                    Error(token.line, "attribute ID " + std::to_string(attribute.id) + " is used twice in the group");
                    continue;
                }
                group.attributes.push_back(std::move(attribute));
                continue;
            }
            Take();
            if (IsWord(token, "name")) {
                group.name = ExpectString("Name");
            } else if (IsWord(token, "class")) {
                group.className = ExpectString("Class");
            } else if (IsWord(token, "description")) {
                group.description = ExpectString("Description");
            } else if (IsWord(token, "pragma")) {
                group.pragma = ExpectString("Pragma");
            } else if (IsWord(token, "id")) {
                group.id = static_cast<DmiId>(ExpectId("ID"));
            } else if (IsWord(token, "key")) {
                ExpectSymbol('=');
                // Key = 1, 2 gives two keys in that order. A further Key statement adds to the
                // list and does not replace it.
                group.keys.push_back(static_cast<DmiId>(ExpectNumber("a key attribute ID")));
                while (IsSymbol(Peek(), ',')) {
                    Take();
                    group.keys.push_back(static_cast<DmiId>(ExpectNumber("a key attribute ID")));
                }
            } else {
                --at_;
                Unexpected("a group statement, 'Start Attribute' or 'End Group'");
            }
        }
        if (group.name.empty()) Reject(line, "the group has no Name");
        if (group.className.empty()) Reject(line, "the group has no Class");
        // No message, because the cause has been reported. This must come before the checks below,
        // which would otherwise blame the group for attributes that were dropped above.
        if (attributeFailed) throw Rejected{};
        if (group.attributes.empty()) Reject(line, "the group has no attributes");
        // Puts the attributes in ID order, however they were written. Rows follow the same order:
        // with IDs declared as 3, 1, 2, the first value of a table row belongs to ID 1.
        std::sort(group.attributes.begin(), group.attributes.end(),
                  [](const Attribute &a, const Attribute &b) { return a.id < b.id; });
        for (DmiId key : group.keys) {
            if (AttributeIndex(group, key) == std::string::npos) {
                Reject(line, "key " + std::to_string(key) + " names no attribute of the group");
            }
            if (std::count(group.keys.begin(), group.keys.end(), key) > 1) Reject(line, "key " + std::to_string(key) + " given twice");
        }
        // An ID of 0 means that none was given. The template is kept for TableBlock and does not
        // appear in the component.
        if (group.id == 0) {
            if (group.keys.empty()) Reject(line, "a group without an ID is a table template and needs a Key");
            templates_.push_back(std::move(group));
            return;
        }
        // A group that is no table gets its one row here, made of the initial values in the order
        // just sorted.
        if (!group.table()) {
            Row row;
            for (const Attribute &attribute : group.attributes) row.push_back(attribute.initial);
            group.rows.push_back(std::move(row));
        }
        AddGroup(std::move(group), line);
    }

    // -------------------------------------------------------------------- table

    void TableBlock(int line) {
        std::string name;
        DmiId id = 0;
        const Group *pattern = nullptr;
        Group table;
        // The keys of the rows so far, to refuse a repeated one; the rows are sorted at the end.
        std::set<KeyValues, KeysBefore> seen;
        while (!AtEnd("Table")) {
            const MifToken &token = Peek();
            if (IsSymbol(token, '{')) {
                if (!pattern) Fail(token.line, "a row comes before the table's Class");
                if (table.rows.size() >= limits_.rowsPerTable) Fail(token.line, "too many rows");
                RowStatement(table, seen);
                continue;
            }
            Take();
            if (IsWord(token, "name")) {
                name = ExpectString("Name");
            } else if (IsWord(token, "id")) {
                id = static_cast<DmiId>(ExpectId("ID"));
            } else if (IsWord(token, "class")) {
                std::string className = ExpectString("Class");
                for (auto at = templates_.rbegin(); at != templates_.rend() && !pattern; ++at) {
                    if (at->className == className) pattern = &*at;
                }
                if (!pattern) Fail(token.line, "no template group of that class comes before the table");
                table = *pattern;
            } else {
                --at_;
                Unexpected("a table statement, a row or 'End Table'");
            }
        }
        if (name.empty()) Reject(line, "the table has no Name");
        if (id == 0) Reject(line, "the table has no ID");
        if (!pattern) Reject(line, "the table has no Class");
        table.name = name;
        table.id = id;
        SortRows(table, table.rows);
        AddGroup(std::move(table), line);
    }

    struct KeysBefore {
        bool operator()(const KeyValues &a, const KeyValues &b) const { return CompareKeys(a, b) < 0; }
    };

    void RowStatement(Group &table, std::set<KeyValues, KeysBefore> &seen) {
        int line = Take().line; // {
        std::vector<Literal> slots(1);
        while (!IsSymbol(Peek(), '}')) {
            if (IsSymbol(Peek(), ',')) {
                Take();
                if (slots.size() >= table.attributes.size()) Fail(line, "the row has more values than the table has attributes");
                slots.emplace_back();
                continue;
            }
            if (slots.back().form != Literal::Form::kNone) Unexpected("',' or '}'");
            slots.back() = ParseLiteral();
        }
        Take();
        Row row;
        for (std::size_t i = 0; i < table.attributes.size(); ++i) {
            const Attribute &attribute = table.attributes[i];
            if (i >= slots.size() || slots[i].form == Literal::Form::kNone) {
                row.push_back(attribute.initial);
                continue;
            }
            Value value;
            if (std::string error = Convert(slots[i], attribute, &value); !error.empty()) {
                Fail(slots[i].line, "attribute " + std::to_string(attribute.id) + ": " + error);
            }
            row.push_back(std::move(value));
        }
        if (!seen.insert(KeysOf(table, row)).second) Fail(line, "the row has the keys of an earlier row");
        table.rows.push_back(std::move(row));
    }

    const std::vector<MifToken> &tokens_;
    MifKind kind_;
    const Limits &limits_;
    MifResult &result_;
    // Index of the next token, at most that of the end token.
    std::size_t at_ = 0;
    // Enumerations defined outside attributes, by name in lower case. They only serve later
    // attributes and are not part of the result.
    std::map<std::string, std::vector<EnumItem>> enums_;
    // Groups without an ID, in the order of the text; TableBlock copies its attributes and keys
    // from them.
    std::vector<Group> templates_;
};

} // namespace

// Problems with the text are returned in errors and not thrown. When there are any, the component
// may be partly filled, so look at errors before using it.
MifResult ParseMif(std::string_view text, MifKind kind, const Limits &limits) {
    MifResult result;
    // These two bytes are the byte order mark of big-endian UTF-16. The casts are needed because a
    // signed char would hold 0xFE as -2 and never compare equal.
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFE &&
        static_cast<unsigned char>(text[1]) == 0xFF) {
        result.unicode = true;
        result.errors.push_back("line 1: Unicode MIF files are not supported");
        return result;
    }
    if (text.size() > limits.mifBytes) {
        result.errors.push_back("line 1: the MIF text is larger than " + std::to_string(limits.mifBytes) + " octets");
        return result;
    }
    // A token takes at least one character, so this count cannot be exceeded; the work is already
    // bounded by mifBytes.
    MifLexResult lexed = LexMif(text, text.size() + 1);
    // The parser is not run on a token list cut short by an error, as it would report the cut as a
    // missing End.
    if (!lexed.error.empty()) {
        result.errors.push_back(lexed.error);
        return result;
    }
    Parser(lexed.tokens, kind, limits, result).Run();
    return result;
}

} // namespace dmi::provider
