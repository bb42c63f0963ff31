/*
 * Parses the operations text into rows, orders them by operation number and prints each as a JSON
 * line or as a table row. Both forms take their values from the same row through Field, and
 * FunctionText and PlainFormOf turn the codes into readable text. Nothing is printed on standard
 * output when the text cannot be parsed.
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

// Function 65 with sub-function n is written "65 n" and stands for 60 + n.
std::string FunctionText(long code)
{
    if (code == 0) return "-";
    // 61 becomes "65/1" and 64 becomes "65/4"; 65 itself falls through and prints as "65".
    if (code > 60 && code < 65) return "65/" + std::to_string(code - 60);
    return std::to_string(code);
}

} // namespace

int PrintOperations(HostContext &ctx, const std::string &text)
{
    std::vector<OperationEntry> entries;
    std::string error;
    if (!ReadOperationsTable(text, entries, error)) {
        std::fprintf(stderr, "drvhost: the operations text is not a table: %s\n", error.c_str());
        return 1;
    }
    // The map gives ascending order and one row per number: when a number occurs twice, the later
    // entry replaces the earlier. It points into entries, which must not grow or be reordered from
    // here on.
    std::map<long, const OperationEntry *> sorted;
    for (const OperationEntry &e : entries) sorted[e.number] = &e;
    if (ctx.format == OutputFormat::Text)
        std::printf("%-6s %-5s %-5s %-10s %4s %9s %9s %10s %10s %7s  %s\n", "N2", "Read", "Write", "Type", "Size",
                    "ByteOrder", "WordOrder", "DWordOrder", "FrameOrder", "BitMask", "Plain form");
    for (auto &[number, e] : sorted) {
        // The row is captured under a new name because a structured binding cannot be captured
        // directly before C++20.
        auto field = [entry = e](const char *key) { return entry->Field(key); };
        const std::string plain = PlainFormOf(*e);
        if (ctx.format == OutputFormat::Json) {
            // Read and write are strings here, since a form such as "65/1" is no number. A missing
            // plain form becomes null, where the table shows "-".
            Json line{{"n2", number},
                      {"read", FunctionText(field("Read"))},
                      {"write", FunctionText(field("Write"))},
                      {"type", OperationTypeName(field("Type"))},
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
            std::printf("%-6ld %-5s %-5s %-10s %4ld %9ld %9ld %10ld %10ld %7s  %s\n", number,
                        FunctionText(field("Read")).c_str(), FunctionText(field("Write")).c_str(),
                        OperationTypeName(field("Type")), field("Size"), field("ByteOrder"), field("WordOrder"),
                        field("DWordOrder"), field("FrameOrder"), field("UseBitMask") ? "yes" : "no",
                        plain.empty() ? "-" : plain.c_str());
        }
    }
    return 0;
}
