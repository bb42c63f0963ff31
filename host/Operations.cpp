/*
 * Reads the operations text into entries and prints them as a table, or as one JSON object a line.
 * ReadOperationsTable takes the text token by token: a Function: key opens an entry, and the keys
 * after it fill that entry's fields until the next one. PrintOperations sorts the result by number
 * and passes the codes through TypeNameOf and FunctionText. A field the text leaves out counts as
 * 0 throughout.
 */
#include "Operations.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "JsonOut.h"
#include "PlainAddress.h"

namespace {

// Data type numbers of the operations text.
const char *const kTypeNames[] = {"bit",   "int8",      "uint8",  "int8", "int16", "int32", "uint16", "uint32",
                                  "float", "expmant32", "double", "text", "bcd",   nullptr, "bits15"};

const char *TypeNameOf(long type)
{
    // Numbers outside the table and the null slot at 13 both give "?", so the result can go
    // straight to printf.
    return type >= 0 && type < static_cast<long>(std::size(kTypeNames)) && kTypeNames[type] ? kTypeNames[type] : "?";
}

// Function 65 with sub-function n is written "65 n" and stands for 60 + n.
std::string FunctionText(long code)
{
    if (code == 0) return "-";
    // 61 to 64 are the folded codes, so 63 prints as "65/3".
    if (code > 60 && code < 65) return "65/" + std::to_string(code - 60);
    return std::to_string(code);
}

bool Number(const std::string &token, long &out)
{
    if (token.empty()) return false;
    char *end = nullptr;
    out = std::strtol(token.c_str(), &end, 10);
    // The whole token must be digits after an optional sign: "12x" stops at the x and is refused.
    return *end == '\0';
}

} // namespace

long OperationEntry::Field(const char *key) const
{
    auto it = fields.find(key);
    return it == fields.end() ? 0L : it->second;
}

// Reading stops at [End], and whatever follows is ignored. On failure, entries may already hold
// the rows read before the fault, so a caller must go by the result.
bool ReadOperationsTable(const std::string &text, std::vector<OperationEntry> &entries, std::string &error)
{
    std::istringstream in(text);
    std::string token;
    if (!(in >> token) || token != "[Functions]") {
        error = "[Functions] not found";
        return false;
    }
    std::map<long, size_t> byNumber;
    OperationEntry *current = nullptr;
    while (in >> token) {
        if (token == "[End]") return true;
        // Key and number have to be separate tokens: "Read: 3" is accepted, "Read:3" is refused,
        // and so is a lone colon.
        if (token.size() < 2 || token.back() != ':') {
            error = "'" + token + "' is not a KEY:";
            return false;
        }
        std::string key = token.substr(0, token.size() - 1), value;
        long n = 0;
        if (!(in >> value) || !Number(value, n)) {
            error = "'" + token + "' is not followed by a number";
            return false;
        }
        // Function 65 takes a second number, which must be consumed here or the loop would take it
        // for a key. "Read: 65 3" is stored as 63, the form FunctionText undoes.
        if ((key == "Read" || key == "Write") && n == 65) {
            long sub = 0;
            if (!(in >> value) || !Number(value, sub)) {
                error = "function 65 lacks its sub-function";
                return false;
            }
            n = 60 + sub;
        }
        if (key == "Function") {
            // A number named twice: the later entry wins, as in the driver.
            auto [it, fresh] = byNumber.emplace(n, entries.size());
            // The index stored in byNumber was the size before this append, so it names the new
            // slot. A repeated number keeps its old slot, and its earlier fields are dropped.
            if (fresh) entries.emplace_back();
            // Growing the vector can move its entries, so the pointer is taken afresh after each
            // append; byNumber holds indexes for the same reason.
            current = &entries[it->second];
            *current = OperationEntry{};
            current->number = n;
        } else if (!current) {
            error = "'" + token + "' before the first Function:";
            return false;
        } else {
            // A key given twice within one entry keeps its last value. Key names are not checked,
            // so an unknown one is stored too.
            current->fields[key] = n;
        }
    }
    // Running out of text before [End] is an error, so a table cut short is not taken for a whole
    // one.
    error = "[End] not found";
    return false;
}

int PrintOperations(HostContext &ctx, const std::string &text)
{
    std::vector<OperationEntry> entries;
    std::string error;
    if (!ReadOperationsTable(text, entries, error)) {
        std::fprintf(stderr, "drvhost: the operations text is not a table: %s\n", error.c_str());
        return 1;
    }
    // The map orders the rows by number whatever their order in the text. Its pointers stay valid
    // because entries no longer changes.
    std::map<long, const OperationEntry *> sorted;
    for (const OperationEntry &e : entries) sorted[e.number] = &e;
    if (ctx.format == OutputFormat::Text)
        std::printf("%-6s %-5s %-5s %-10s %4s %9s %9s %10s %10s %7s  %s\n", "N2", "Read", "Write", "Type", "Size",
                    "ByteOrder", "WordOrder", "DWordOrder", "FrameOrder", "BitMask", "Plain form");
    for (auto &[number, e] : sorted) {
        auto field = [&](const char *key) {
            auto it = e->fields.find(key);
            return it == e->fields.end() ? 0L : it->second;
        };
        const std::string plain = PlainFormOf(*e);
        if (ctx.format == OutputFormat::Json) {
            Json line{{"n2", number},
                      {"read", FunctionText(field("Read"))},
                      {"write", FunctionText(field("Write"))},
                      {"type", TypeNameOf(field("Type"))},
                      {"typeNumber", field("Type")},
                      {"size", field("Size")},
                      {"byteOrder", field("ByteOrder")},
                      {"wordOrder", field("WordOrder")},
                      {"dwordOrder", field("DWordOrder")},
                      {"frameOrder", field("FrameOrder")},
                      {"bitMask", field("UseBitMask") != 0},
                      {"plain", plain.empty() ? Json(nullptr) : Json(plain)}};
            std::printf("%s\n", JsonText(line).c_str());
        } else {
            // The temporary strings behind the c_str() calls live until the end of this statement,
            // long enough for printf.
            std::printf("%-6ld %-5s %-5s %-10s %4ld %9ld %9ld %10ld %10ld %7s  %s\n", number,
                        FunctionText(field("Read")).c_str(), FunctionText(field("Write")).c_str(),
                        TypeNameOf(field("Type")), field("Size"), field("ByteOrder"), field("WordOrder"),
                        field("DWordOrder"), field("FrameOrder"), field("UseBitMask") ? "yes" : "no",
                        plain.empty() ? "-" : plain.c_str());
        }
    }
    return 0;
}
