// drvhost read: one value, or a block of elements shown one a line with
// their addresses.
#include <cstdio>
#include <memory>

#include "AnswerBytes.h"
#include "CommandEntries.h"
#include "CommandKit.h"
#include "PlainAddress.h"
#include "ValueFormat.h"

namespace {

// A block, one element a line: "[100]: 1000" (text), "address,value" rows
// (csv), an object per element (json); with the raw registers of each
// element when they divide among the elements, else on a line of their own.
void PrintBlock(HostContext &ctx, HVALUE value, const ElementPlaces &places, const AnswerCapture *capture)
{
    const uint32_t n = ElementCount(value);
    std::vector<std::string> words;
    bool bits = false;
    if (capture) words = HexWords(capture->DataBytes(ctx, bits), bits);
    const uint32_t per = bits ? 0 : places.WordsPerElement();
    // Words are shared out only if they fit exactly: three elements of two words need six, and
    // element 1 then takes words 2 and 3. When bits is set, per is 0, so such an answer is not
    // split and gets one hex line after the loop.
    const bool split = capture && per && words.size() == size_t(n) * per;
    // Valid only when split is set, since it slices words without a bounds check.
    auto wordsOf = [&](uint32_t i) {
        return std::vector<std::string>(words.begin() + i * per, words.begin() + (i + 1) * per);
    };
    const unsigned quality = hvGetQuality(value);
    if (ctx.format == OutputFormat::Csv) std::printf("address,value%s\n", split ? ",hex" : "");
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t address = places.At(i);
        if (ctx.format == OutputFormat::Json) {
            Json line{{"ok", true},
                      {"address", address},
                      {"value", ElementValueJson(value, i)},
                      {"type", ElementTypeName(value, i)},
                      {"quality", quality},
                      {"time", IsoTime(hvGetTimeStampDouble(value))}};
            if (split) line["hex"] = wordsOf(i);
            std::printf("%s\n", JsonText(line).c_str());
        } else if (ctx.format == OutputFormat::Csv) {
            std::printf("%u,%s%s\n", address, CsvValue(ElementValueJson(value, i)).c_str(),
                        split ? ("," + JoinWords(wordsOf(i))).c_str() : "");
        } else {
            std::string text = ElementValueText(value, i);
            // Quality belongs to the whole block, so one other than good is repeated on each text
            // line.
            if (quality != HV_QUALITY_GOOD) text += "  (quality " + std::to_string(quality) + ")";
            if (split) text += "  hex: " + JoinWords(wordsOf(i));
            std::printf("[%u]: %s\n", address, text.c_str());
        }
    }
    // With split the words already stand beside their elements; otherwise they are printed once,
    // undivided, so that --hex still shows the raw answer.
    if (!capture || split) return;
    if (ctx.format == OutputFormat::Json)
        std::printf("%s\n", JsonText(Json{{"ok", true}, {"hex", words}}).c_str());
    else if (ctx.format == OutputFormat::Csv)
        std::printf("hex,%s\n", CsvField(JoinWords(words)).c_str());
    else
        std::printf("hex: %s\n", JoinWords(words).c_str());
}

// One value: text as the driver log writes it, json its object, csv one row.
void PrintSingle(HostContext &ctx, HVALUE value, const ElementPlaces &places, const AnswerCapture *capture)
{
    if (ctx.format == OutputFormat::Csv) {
        std::vector<std::string> words;
        bool bits = false;
        if (capture) words = HexWords(capture->DataBytes(ctx, bits), bits);
        std::printf("address,value%s\n%u,%s%s\n", capture ? ",hex" : "", places.At(0),
                    CsvValue(ValueBodyJson(value, true)).c_str(),
                    capture ? ("," + CsvField(JoinWords(words))).c_str() : "");
    } else if (ctx.format == OutputFormat::Json && places.known) {
        // The json object is built here only when the address is known, because the print helpers
        // used below take no address; an unknown one falls through to them.
        Json line{{"ok", true}, {"address", places.At(0)}};
        line.update(ValueJson(value, true));
        if (capture) {
            bool bits = false;
            line["hex"] = HexWords(capture->DataBytes(ctx, bits), bits);
        }
        std::printf("%s\n", JsonText(line).c_str());
    } else if (capture) {
        PrintValueWithHex(ctx, value, true, *capture);
    } else {
        PrintValue(ctx, value, true);
    }
}

} // namespace

int RunReadCommand(HostContext &ctx, const CommandLine &line)
{
    std::vector<std::string> args = line.args;
    // ExpandPlainAddress may rewrite args, while PlacesOf needs the words as typed, so the copy
    // comes first.
    const std::vector<std::string> typed = args;
    std::string why;
    if (!ExpandPlainAddress(ctx, args, false, why)) Usage(why);
    uint16_t n[4];
    ParseTag(ctx, args, 0, n);
    // A count of 0 stands for no --count and reads a single value, which is why a typed 0 is
    // refused; haveFirst tells --first 0 from no --first.
    uint16_t count = 0, first = 0;
    bool haveFirst = false, hex = false;
    // The four tag numbers fill args[0] to args[3] after the expansion, so options start at 4.
    for (size_t i = 4; i < args.size(); ++i) {
        if (args[i] == "--hex") {
            hex = true;
        } else if (args[i] == "--count" && i + 1 < args.size()) {
            if (!ParseU16(args[++i], count) || count == 0)
                Usage("--count '" + args[i] + "' must be a number from 1 to 65535");
        } else if (args[i] == "--first" && i + 1 < args.size()) {
            if (!ParseU16(args[++i], first)) Usage("--first '" + args[i] + "' must be a number from 0 to 65535");
            haveFirst = true;
        } else {
            Usage("read: unexpected argument '" + args[i] + "'");
        }
    }
    const ElementPlaces places = PlacesOf(ctx, typed, n, haveFirst ? first : 0);
    if (!StartComm(ctx)) return 1;
    IOTagRequest r;
    // --count 10 alone gives ReadBlock, with --first 20 it gives ReadBlockElement, and without
    // --count it is ReadValue for one element.
    uint16_t service = count ? (haveFirst ? ReadBlockElement : ReadBlock) : ReadValue;
    InitRequest(r, service, n, count ? count : 1, first);
    if (haveFirst && count) {
        // The sum is taken in 32 bits so that it can't wrap, and the limit lets it fit the 16-bit
        // blockSize: --first 10 --count 5 gives 15.
        if (uint32_t(first) + count > 65535) Usage("--first plus --count must stay below 65536");
        r.blockSize = static_cast<uint16_t>(first + count);
    }
    HVALUE value = hvCreate();
    r.value = value;
    // CallIO isn't handed the capture, so it has to exist before the call to record the answer.
    std::unique_ptr<AnswerCapture> capture(hex ? new AnswerCapture : nullptr);
    int32_t rc = CallIO(ctx, r, value);
    int exitCode = 0;
    if (rc == 1) {
        // In driverLogForm the block is printed whole as one value instead of one line per
        // element.
        if (count && ctx.driverLogForm) {
            if (capture)
                PrintValueWithHex(ctx, value, false, *capture);
            else
                PrintValue(ctx, value, false);
        } else if (count) {
            PrintBlock(ctx, value, places, capture.get());
        } else {
            PrintSingle(ctx, value, places, capture.get());
        }
    } else {
        ReportFailure(ctx, "read failed", 0);
        exitCode = 1;
    }
    // Released only after printing, because the print functions read the elements from this
    // handle.
    hvRelease(value);
    StopComm(ctx);
    return exitCode;
}
