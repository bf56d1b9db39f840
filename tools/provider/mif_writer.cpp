/*
 * Turns a Component into MIF text by appending statements and blocks to one string inside a
 * Writer. Both entry points write paths first, then groups in ascending id order as the map yields
 * them; one wraps everything in a component block, the other emits bare blocks for selected
 * groups. Each group passes through its attributes to Type and Literal, and a table's rows pass
 * through Literal again, so defaults and cells share one notation. Call order is output order, and
 * Take comes last because it moves the text out.
 */
#include "provider/mif_writer.h"

#include <string>

namespace dmi::provider {
namespace {

class Writer {
public:
    std::string Take() { return std::move(out_); }

    // Quotes and backslashes get a backslash, and control bytes become \x plus exactly two hex
    // digits, so a newline (0x0A) is written as \x0a and no statement breaks across lines. Bytes
    // from 0x80 up pass through unchanged.
    void Quoted(const std::string &text) {
        static const char digits[] = "0123456789abcdef";
        out_ += '"';
        for (char c : text) {
            // Plain char may be signed; without the cast, bytes from 0x80 up could compare below
            // 0x20 and index digits with a negative number.
            unsigned char u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out_ += '\\';
                out_ += c;
            } else if (u < 0x20 || u == 0x7F) {
                out_ += "\\x";
                out_ += digits[u >> 4];
                out_ += digits[u & 15];
            } else {
                out_ += c;
            }
        }
        out_ += '"';
    }

    // Empty text drops the statement unless always is set, in which case it is written as a pair
    // of quotes.
    void Statement(const char *name, const std::string &text, bool always = false) {
        if (text.empty() && !always) return;
        out_ += name;
        out_ += " = ";
        Quoted(text);
        out_ += '\n';
    }

    void Paths(const Component &component) {
        for (const Path &path : component.paths) {
            out_ += "Start Path\n";
            Statement("Name", path.name, true);
            for (const PathTarget &target : path.targets) {
                out_ += target.system + " = ";
                if (target.directInterface) {
                    out_ += "direct-interface\n";
                } else {
                    Quoted(target.program);
                    out_ += '\n';
                }
            }
            out_ += "End Path\n";
        }
    }

    // Only a known value is written by its type. The other states return early, and the asterisk
    // before an instrumented value's quoted text sets it apart from an ordinary string.
    void Literal(const Attribute &attribute, const Value &value) {
        switch (value.state) {
        case ValueState::kUnknown: out_ += "unknown"; return;
        case ValueState::kUnsupported: out_ += "unsupported"; return;
        case ValueState::kInstrumented:
            out_ += '*';
            Quoted(value.text);
            return;
        case ValueState::kKnown: break;
        }
        if (value.type == MIF_DATE) {
            Quoted(value.text.substr(0, 25));
        } else if (IsStringType(value.type)) {
            // Enumerated values take the signed route whatever their type, matching the DmiInteger
            // item values listed by Type.
            Quoted(value.text);
        } else if (IsSignedType(value.type) || attribute.enumerated) {
            out_ += std::to_string(value.integer());
        } else {
            out_ += std::to_string(value.number);
        }
    }

    // An enumerated attribute writes its item list in place of a type name, so attribute.type is
    // not consulted. Types without a case of their own come out as Integer.
    void Type(const Attribute &attribute) {
        out_ += "Type = ";
        if (attribute.enumerated) {
            out_ += "Start Enum\n";
            for (const EnumItem &item : attribute.enumItems) {
                out_ += std::to_string(item.value) + " = ";
                Quoted(item.text);
                out_ += '\n';
            }
            out_ += "End Enum\n";
            return;
        }
        switch (attribute.type) {
        case MIF_COUNTER: out_ += "Counter"; break;
        case MIF_COUNTER64: out_ += "Counter64"; break;
        case MIF_GAUGE: out_ += "Gauge"; break;
        case MIF_INTEGER64: out_ += "Integer64"; break;
        case MIF_OCTETSTRING: out_ += "OctetString(" + std::to_string(attribute.maxSize) + ")"; break;
        case MIF_DISPLAYSTRING: out_ += "DisplayString(" + std::to_string(attribute.maxSize) + ")"; break;
        case MIF_DATE: out_ += "Date"; break;
        default: out_ += "Integer"; break;
        }
        out_ += '\n';
    }

    void AttributeBlock(const Attribute &attribute) {
        out_ += "Start Attribute\n";
        Statement("Name", attribute.name, true);
        out_ += "ID = " + std::to_string(attribute.id) + '\n';
        Statement("Description", attribute.description);
        Statement("Pragma", attribute.pragma);
        Type(attribute);
        out_ += attribute.access == MIF_READ_WRITE   ? "Access = Read-Write\n"
                : attribute.access == MIF_WRITE_ONLY ? "Access = Write-Only\n"
                                                     : "Access = Read-Only\n";
        out_ += attribute.storage == MIF_COMMON ? "Storage = Common\n" : "Storage = Specific\n";
        out_ += "Value = ";
        Literal(attribute, attribute.initial);
        out_ += "\nEnd Attribute\n";
    }

    // A scalar group carries its ID inside the group block. A table's group block has a Key list
    // there instead, such as "Key = 1, 3", and its ID goes in the Table block that follows.
    void GroupBlock(const Group &group) {
        out_ += "Start Group\n";
        Statement("Name", group.name, true);
        Statement("Class", group.className, true);
        if (!group.table()) out_ += "ID = " + std::to_string(group.id) + '\n';
        Statement("Description", group.description);
        Statement("Pragma", group.pragma);
        if (group.table()) {
            out_ += "Key = ";
            for (std::size_t i = 0; i < group.keys.size(); ++i) {
                out_ += (i ? ", " : "") + std::to_string(group.keys[i]);
            }
            out_ += '\n';
        }
        // A scalar group's current values become the values it is read back with.
        for (std::size_t i = 0; i < group.attributes.size(); ++i) {
            // Works on a copy, so the caller's group keeps its installed initial values. An
            // attribute beyond the end of the row keeps its own initial value.
            Attribute attribute = group.attributes[i];
            if (!group.table() && !group.rows.empty() && i < group.rows[0].size()) {
                attribute.initial = group.rows[0][i];
            }
            AttributeBlock(attribute);
        }
        out_ += "End Group\n";
        if (!group.table()) return;
        // Written even when there are no rows, since this block holds the table's ID.
        out_ += "Start Table\n";
        Statement("Name", group.name, true);
        Statement("Class", group.className, true);
        out_ += "ID = " + std::to_string(group.id) + '\n';
        for (const Row &row : group.rows) {
            out_ += "{ ";
            // Cells are matched to attributes by position, and the shorter of the two lists ends
            // the row.
            for (std::size_t i = 0; i < group.attributes.size() && i < row.size(); ++i) {
                if (i) out_ += ", ";
                Literal(group.attributes[i], row[i]);
            }
            out_ += " }\n";
        }
        out_ += "End Table\n";
    }

private:
    std::string out_;
};

} // namespace

std::string WriteComponentMif(const Component &component) {
    Writer statements;
    statements.Statement("Name", component.name, true);
    statements.Statement("Description", component.description);
    statements.Statement("Pragma", component.pragma);
    statements.Statement("Language", component.language, true);
    statements.Paths(component);
    for (const auto &[id, group] : component.groups) statements.GroupBlock(group);
    return "Start Component\n" + statements.Take() + "End Component\n";
}

std::string WriteStoredGroupsMif(const Component &component) {
    Writer writer;
    writer.Paths(component);
    for (const auto &[id, group] : component.groups) {
        // Live groups are left out because their rows are read from the machine at each request.
        if (group.stored && !group.live) writer.GroupBlock(group);
    }
    return writer.Take();
}

} // namespace dmi::provider
