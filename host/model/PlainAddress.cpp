/*
 * Turns an address such as hr:100 --as float into the tag numbers N1 to N4, and an operation entry
 * back into that form. Control runs from TakeTagNumbers through ExpandPlainAddress,
 * TakePlainAddress and ResolvePlainAddress to ResolvePlainRequest, which looks for a fitting entry
 * with FindOperation and makes up a new one when there is none. Three flags (bytes, words, double
 * words) link order letters such as CDAB to the entry's fields. A made-up entry is written into
 * ctx.settings and handed to the plug-in, so even a read can change the settings in force.
 * AddressFault words the refusals for input that fits neither form.
 */
#include "PlainAddress.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <set>

#include "ParseNumber.h"
#include "Vocabulary.h"
#include "tessel.h"

namespace {

// Usable operation numbers run from 1 to this one: FindOperation skips entries outside the range,
// and ResolvePlainRequest hunts for a free number downwards from here.
constexpr long kHighestOperation = kModbusOperationCount;

const FunctionKind *FindKind(const std::string &name) { return FindFunctionKind(name); }

// The wire order of a value's bytes, most significant first as A, under the
// three order flags.
std::string WireLetters(int width, bool b, bool w, bool d)
{
    // The width is 2, 4 or 8. The swaps below work on positions, so they can follow one another:
    // four bytes with b and w both set go ABCD, BADC, DCBA.
    std::string s = std::string("ABCDEFGH").substr(0, static_cast<size_t>(width));
    if (b)
        for (size_t i = 0; i + 1 < s.size(); i += 2) std::swap(s[i], s[i + 1]);
    // Swaps the two 16-bit words within each group of four bytes, so eight bytes become CDABGHEF.
    // A 2-byte value has no such group and ignores the flag.
    if (w)
        for (size_t i = 0; i + 3 < s.size(); i += 4) {
            std::swap(s[i], s[i + 2]);
            std::swap(s[i + 1], s[i + 3]);
        }
    // Swaps the two 4-byte halves. With w set as well, CDABGHEF becomes GHEFCDAB, the whole value
    // with its low register first.
    if (d && s.size() == 8) std::swap_ranges(s.begin(), s.begin() + 4, s.begin() + 4);
    return s;
}

// The flags under which a value of as many bytes as typed has letters on the wire.
bool MatchLetters(const std::string &letters, bool &b, bool &w, bool &d)
{
    int width = static_cast<int>(letters.size());
    if (width != 2 && width != 4 && width != 8) return false;
    // Tries the flag combinations upwards from none. Flags that do not act at this width give the
    // same letters, so the first hit is the one without them: BA is found at mask 1, before mask
    // 3. On failure the three flags are left as they were.
    for (int mask = 0; mask < 8; ++mask)
        if (WireLetters(width, mask & 1, mask & 2, mask & 4) == letters) {
            b = mask & 1;
            w = width >= 4 && (mask & 2);
            d = width == 8 && (mask & 4);
            return true;
        }
    return false;
}

// Four letters on a 64-bit value say the register order of the whole value:
// CDAB is GHEFCDAB, low register first. On a 16-bit value only whether B
// comes before A counts.
bool ParseOrder(int width, const std::string &typed, bool &b, bool &w, bool &d, std::string &error)
{
    // An empty order means ABCD, which is no swap at all.
    b = w = d = false;
    if (typed.empty()) return true;
    std::string upper = typed;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    size_t letters = upper.size();
    // Letters must be as many as the value has bytes, except that four are also taken for 2- and
    // 8-byte values. A width of 0 puts no limit here and leaves the count to MatchLetters.
    bool fits = width == 0 || letters == static_cast<size_t>(width) || (width != 4 && letters == 4);
    if (fits && MatchLetters(upper, b, w, d)) {
        // Four letters on a 16-bit value may have set the word flag, which has nothing to act on:
        // DCBA is kept as the byte swap alone.
        if (width == 2) w = false;
        // Four letters say nothing of the halves, so the double-word flag follows the word flag.
        // CDAB sets both, which is GHEFCDAB on the wire.
        if (width == 8 && letters == 4) d = w;
        return true;
    }
    b = w = d = false;
    error = "--order '" + typed + "' is not a byte order of this type (ABCD, CDAB, BADC or DCBA";
    error += width == 8 || width == 0 ? ", or 8 letters such as GHEFCDAB)" : ")";
    return false;
}

// The reverse of ParseOrder, in the shortest letters that read back to the same flags. Eight bytes
// with w equal to d need only four letters, since ParseOrder sets d from w; w alone has to be
// written out as CDABGHEF.
std::string OrderText(int width, bool b, bool w, bool d)
{
    if (width == 2) return b ? "BADC" : "ABCD";
    if (width == 8 && w == d) return WireLetters(4, b, w, false);
    if (width == 0 && !d) return WireLetters(4, b, w, false);
    return WireLetters(width == 4 ? 4 : 8, b, w, d);
}

bool Flag(const OperationEntry &e, const char *key) { return e.Field(key) != 0; }

// The bytes the orders act on, -1 for a type of no plain form (bits among them).
int WidthOf(long type, long size)
{
    PlainType plain;
    // The sign is tested before the casts, which would turn a negative field into a large unsigned
    // number.
    if (type < 0 || size < 0 || !PlainTypeOf(uint32_t(type), uint32_t(size), plain)) return -1;
    return plain.width;
}

// Compares only the flags that act at the operation's width. A 16-bit entry with WordOrder set
// still matches, because one register has no words to swap.
bool OrdersMatch(const OperationEntry &e, const PlainOperation &op)
{
    int width = WidthOf(op.type, op.size);
    if (width < 0) return true; // bits
    if (Flag(e, "ByteOrder") != op.swapBytes) return false;
    if (width == 2) return true;
    if (Flag(e, "WordOrder") != op.swapWords) return false;
    if (width == 4) return true;
    return Flag(e, "DWordOrder") == op.swapDWords;
}

// Takes the signed fields of the operations text and refuses negative ones before the cast. The ::
// is needed: a bare call would find this function again and never end.
bool IsBitType(long type) { return type >= 0 && ::IsBitType(uint32_t(type)); }

// The casts to unsigned char matter, since std::tolower is undefined for a negative char.
bool SameIgnoringCase(const std::string &a, const char *b)
{
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

// Only the kind before the first colon decides. What follows may still be wrong, as in hr:abc, and
// is then refused by TakePlainAddress, which can name the bad part.
bool LooksLikePlainAddress(const std::string &text)
{
    size_t colon = text.find(':');
    return colon != std::string::npos && FindKind(text.substr(0, colon)) != nullptr;
}

// Collects the arguments it does not know in rest and replaces args only at the very end, so args
// is unchanged on failure; out may be half filled by then. An option given twice keeps the later
// value.
bool TakePlainAddress(std::vector<std::string> &args, PlainAddress &out, std::string &error)
{
    if (args.empty() || !LooksLikePlainAddress(args[0])) {
        error = "a plain address is KIND:ADDRESS with KIND " + FunctionKindList();
        return false;
    }
    const std::string typed = args[0];
    size_t colon = typed.find(':');
    out = PlainAddress{};
    // FindKind cannot return null here, as LooksLikePlainAddress has just found the same kind.
    out.kind = FindKind(typed.substr(0, colon))->plain;
    unsigned long long address;
    // One more than a 16-bit address is let through, because --base may still follow: counted from
    // 1, the last register is 65536. The exact check comes after the options.
    if (!ParseUnsigned(typed.substr(colon + 1), 65536, address)) {
        error = "address '" + typed.substr(colon + 1) + "' of '" + typed + "' is not a number from 0 to 65535";
        return false;
    }
    out.address = static_cast<uint32_t>(address);
    std::vector<std::string> rest;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        bool known = a == "--as" || a == "--order" || a == "--base" || a == "--id";
        if (!known) {
            rest.push_back(a);
            continue;
        }
        if (i + 1 >= args.size()) {
            error = a + " needs a value";
            return false;
        }
        // Steps over the value too, so it is neither read as an option nor kept in rest.
        const std::string &v = args[++i];
        unsigned long long n;
        if (a == "--as") {
            out.as = v;
        } else if (a == "--order") {
            out.order = v;
        } else if (a == "--base") {
            if (v != "0" && v != "1") {
                error = "--base '" + v + "' must be 0 or 1";
                return false;
            }
            out.base = v == "1" ? 1 : 0;
        } else {
            if (!ParseUnsigned(v, 255, n)) {
                error = "--id '" + v + "' must be a slave id from 0 to 255";
                return false;
            }
            out.slave = static_cast<uint16_t>(n);
        }
    }
    // The first test keeps the unsigned subtraction from wrapping for address 0 with --base 1; the
    // second refuses 65536 with --base 0. ResolvePlainRequest relies on both when it subtracts the
    // base.
    if (out.address < out.base || out.address - out.base > 65535) {
        error = "address " + std::to_string(out.address) + " does not exist with --base " + std::to_string(out.base);
        return false;
    }
    args = std::move(rest);
    return true;
}

// With writeValues 0 the write function is still filled in, although FindOperation looks only at
// the read function then; AddedOperation uses it for bits.
bool PlainOperationOf(const PlainAddress &plain, size_t writeValues, PlainOperation &out, std::string &error)
{
    const FunctionKind *kind = FindKind(plain.kind);
    if (!kind) {
        error = "unknown kind '" + plain.kind + "' (" + FunctionKindList() + ")";
        return false;
    }
    out = PlainOperation{};
    out.read = kind->read;
    if (writeValues && !kind->writeOne) {
        error = "'" + plain.kind + "' cannot be written (coil and hr can)";
        return false;
    }
    if (kind->bits) {
        // Bits have one type, so naming it is harmless and any other type is refused.
        if (!plain.as.empty() && !SameIgnoringCase(plain.as, FindDataType(DT_BIT)->name)) {
            error = "--as '" + plain.as + "' does not apply to " + plain.kind + " (bits)";
            return false;
        }
        if (!plain.order.empty()) {
            error = "--order does not apply to " + plain.kind + " (bits)";
            return false;
        }
        // Several bits travel packed in one multiple write, while one bit, or a read, uses the
        // plain bit type. The size stays 0, and FindOperation does not compare it for bits.
        bool many = writeValues > 1;
        out.type = many ? DT_PACKED_COILS : DT_BIT;
        out.write = many ? kind->writeMany : kind->writeOne;
        return true;
    }
    std::string as = plain.as.empty() ? FindDataType(DT_UINT16)->plainName : plain.as;
    PlainType type;
    if (!FindPlainType(as, type)) {
        error = "--as '" + as + "' is not a type (" + PlainTypeList();
        error += ", N from 1 to " + std::to_string(kMaxPlainTextSize) + ")";
        return false;
    }
    out.type = type.row->number;
    out.size = type.size;
    const int width = type.width;
    if (!ParseOrder(width, plain.order, out.swapBytes, out.swapWords, out.swapDWords, error)) return false;
    // One 16-bit value goes with the single-register write, as a master's
    // users expect; everything else with the multiple-register one.
    bool single = writeValues == 1 && out.size <= 2;
    // One uint16 takes writeOne; one float (4 bytes) or two uint16 take writeMany. A read, with
    // writeValues 0, also ends at writeMany.
    out.write = kind->writeOne && single && writeValues ? kind->writeOne : kind->writeMany;
    return true;
}

// Goes through the whole table and keeps the lowest fitting number, so the order of the entries
// does not matter. 0 can stand for no match because entries below 1 are skipped.
long FindOperation(const std::vector<OperationEntry> &table, const PlainOperation &op, bool forWrite)
{
    long best = 0;
    for (const OperationEntry &e : table) {
        if (e.number < 1 || e.number > kHighestOperation) continue;
        // Only the function for the wanted direction is compared; an entry that reads as asked
        // fits a read whatever it writes with.
        if (forWrite ? e.Field("Write") != op.write : e.Field("Read") != op.read) continue;
        // A plain address has no way to ask for a frame order or a bit mask, so entries that use
        // them would do something other than what was typed.
        if (e.Field("FrameOrder") || e.Field("UseBitMask")) continue;
        // A read takes an entry of any bit type. A write needs the exact type, since single and
        // packed bits go with different write functions.
        if (IsBitType(op.type)) {
            if (!IsBitType(e.Field("Type"))) continue;
            if (forWrite && e.Field("Type") != op.type) continue;
        } else if (e.Field("Type") != op.type || e.Field("Size") != op.size || !OrdersMatch(e, op)) {
            continue;
        }
        if (!best || e.number < best) best = e.number;
    }
    return best;
}

namespace {

// The operation a plain address adds when the table has none that does what
// it says: all of it as the driver's parser would read it back.
ModbusOperation AddedOperation(const PlainAddress &plain, const PlainOperation &op, bool forWrite, long number)
{
    ModbusOperation added{};
    added.number = static_cast<uint32_t>(number);
    added.dwReadFunction = static_cast<uint32_t>(op.read);
    // op.write already fits a write. For a read of bits it is the single write, which goes with
    // the DT_BIT type set by PlainOperationOf.
    long write = op.write;
    // A read adds an entry that writes as well, the way the register kinds' entries of the table do.
    if (!forWrite && !IsBitType(op.type)) write = FindKind(plain.kind)->writeMany;
    added.dwWriteFunction = static_cast<uint32_t>(write);
    added.byDataType = static_cast<uint32_t>(op.type);
    added.byDataTypeSize = static_cast<uint32_t>(op.size);
    added.dwByteOrder = op.swapBytes;
    added.dwWordOrder = op.swapWords;
    added.dwDWordOrder = op.swapDWords;
    return added;
}

} // namespace

// Tries the exact operation, then for a write the multiple form, and only then makes up an entry.
// The made-up entry follows the exact operation, not the multiple one tried in between.
bool ResolvePlainRequest(const std::vector<OperationEntry> &table, const PlainAddress &plain, size_t writeValues,
                         bool olderAddressing, PlainRequest &out, std::string &error)
{
    PlainOperation op;
    if (!PlainOperationOf(plain, writeValues, op, error)) return false;
    out = PlainRequest{};
    bool forWrite = writeValues != 0;
    long number = FindOperation(table, op, forWrite);
    if (!number && forWrite) {
        // No single-register or single-coil write: the multiple one does as well.
        const FunctionKind *kind = FindKind(plain.kind);
        // Only a search for the single write is repeated. Bits must change type along with the
        // function, as FindOperation compares the type of bit writes exactly.
        if (op.write == static_cast<long>(kind->writeOne) && kind->writeMany) {
            PlainOperation many = op;
            many.write = kind->writeMany;
            if (IsBitType(op.type)) many.type = DT_PACKED_COILS;
            number = FindOperation(table, many, true);
        }
    }
    if (!number) {
        // Every number named in the table counts as used, including those of entries that
        // FindOperation passes over, so a new entry cannot replace an existing one.
        std::set<long> used;
        for (const OperationEntry &e : table) used.insert(e.number);
        for (long k = kHighestOperation; k >= 1 && !number; --k)
            if (!used.count(k)) number = k;
        if (!number) {
            error = "no free operation number for " + plain.kind + " --as " + (plain.as.empty() ? "uint16" : plain.as);
            return false;
        }
        out.added = true;
        out.operation = AddedOperation(plain, op, forWrite, number);
    }
    // Older addressing sends N4 - 1; the plain address names the register itself.
    uint32_t wire = plain.address - plain.base;
    // For hr:100 with base 0 this gives 101 under older addressing and the driver sends 100;
    // otherwise it gives 100. Under older addressing the result is at least 1, so it does not meet
    // the refusal of N4 0 in TagAddressFault.
    uint32_t n4 = wire + (olderAddressing ? 1 : 0);
    // Only wire address 65535 under older addressing gets here: it would need N4 65536, which 16
    // bits cannot hold.
    if (n4 > 65535) {
        error = "address " + std::to_string(plain.address) + " cannot be reached with VarnelModbus.Olderaddr=1";
        return false;
    }
    out.n[0] = plain.slave;
    out.n[1] = static_cast<uint16_t>(number);
    out.n[2] = 0;
    out.n[3] = static_cast<uint16_t>(n4);
    return true;
}

// n is written only on success. The table is read afresh from ctx.settings on each call, so an
// entry added for one address is found by the next one that needs the same operation.
bool ResolvePlainAddress(HostContext &ctx, const PlainAddress &plain, size_t writeValues, uint16_t n[4],
                         std::string &error)
{
    CConfigData cfg(ctx.settings);
    std::u16string wide;
    cfg.GetStr(u"VarnelModbus.ConfigFile", wide);
    std::string text = IOToUtf8(wide);
    std::vector<OperationEntry> table;
    if (!ReadOperationsTable(text, table, error)) {
        error = "the operations text in force is not a table: " + error;
        return false;
    }
    PlainRequest request;
    // Older addressing counts as on when the settings do not name it.
    if (!ResolvePlainRequest(table, plain, writeValues, cfg.GetInt(u"VarnelModbus.Olderaddr", 1) != 0, request, error))
        return false;
    if (request.added) {
        // The plug-in takes its operations as the text of its settings only:
        // the operation goes to it as a line of that text.
        size_t end = text.find("[End]");
        // The new line is put in front of the [End] mark, so a text without the mark cannot be
        // extended.
        if (end == std::string::npos) {
            error = "the operations text in force has no [End]";
            return false;
        }
        text.insert(end, OperationLine(request.operation) + "\n");
        // The order matters: the text goes into cfg, cfg into ctx.settings, and only then are the
        // settings handed to the plug-in. Handed over earlier, they would lack the operation whose
        // number is about to be used.
        cfg.PutStr(u"VarnelModbus.ConfigFile", IOFromUtf8(text).c_str());
        cfg.CopyToHVALUE(ctx.settings);
        ctx.plugin.SetSettingsHandle(ctx.settings);
    }
    std::copy(request.n, request.n + 4, n);
    return true;
}

namespace {

// Whether text could be one of the tag numbers, by their range.
bool IsNumber(const std::string &text)
{
    unsigned long long v;
    return ParseUnsigned(text, 65535, v);
}

std::string Lower(std::string text)
{
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Names other programs give the kinds, for the suggestion only: drvhost takes
// the four kinds by their own names.
const struct {
    // Must be in lower case, as AddressFault lowers the typed kind before it compares.
    const char *other;
    const char *kind;
} kOtherKindNames[] = {
    {"hreg", "hr"},  {"holding", "hr"}, {"reg", "hr"},     {"register", "hr"},     {"4x", "hr"},   {"ireg", "ir"},
    {"inreg", "ir"}, {"3x", "ir"},      {"coils", "coil"}, {"co", "coil"},         {"0x", "coil"}, {"discrete", "di"},
    {"ist", "di"},   {"1x", "di"},      {"dinput", "di"},  {"input-status", "di"},
};

// A host name or address as a URL would hold it: dotted, or localhost.
bool LooksLikeHost(const std::string &text)
{
    // A port is cut off first, so localhost:502 is tested as localhost.
    const std::string host = text.substr(0, text.find(':'));
    if (Lower(host) == "localhost") return true;
    // The search for a dot comes first and also proves the text is not empty, which front and back
    // need.
    if (host.find('.') == std::string::npos || host.front() == '.' || host.back() == '.') return false;
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
    return true;
}

// The same four options that TakePlainAddress takes out; a new one has to be added in both places.
bool IsPlainOption(const std::string &a) { return a == "--as" || a == "--order" || a == "--base" || a == "--id"; }

// What drvhost did not understand at the front of args, which holds neither
// a plain address nor the four tag numbers; empty when it has nothing to say
// beyond that four numbers are needed.
std::string AddressFault(const std::vector<std::string> &args)
{
    const std::string form = "an address is KIND:ADDRESS (such as hr:100; KIND " + FunctionKindList() +
                             ") or the four tag numbers N1 N2 N3 N4";
    if (args.empty()) return form;
    const std::string &a = args[0];
    if (IsPlainOption(a)) {
        // Looks for the address further on and rebuilds the line with it in front: --as float
        // hr:100 is answered with hr:100 --as float.
        for (size_t i = 1; i < args.size(); ++i)
            if (LooksLikePlainAddress(args[i])) {
                std::string right = args[i];
                for (size_t k = 0; k < args.size(); ++k)
                    if (k != i) right += " " + args[k];
                return "'" + a + "' comes after the address it shapes: " + right;
            }
        return "'" + a + "' needs an address before it: " + form;
    }
    // Tested before the colon below, or localhost:502 would be reported as an unknown kind named
    // localhost.
    if (a.find("://") == std::string::npos && LooksLikeHost(a)) {
        std::string url = "tcp://" + a;
        return "'" + a + "' is no address; a slave's host is a target URL, " + url + " (drvhost read " + url +
               " hr:100), or --target " + url;
    }
    const size_t colon = a.find(':');
    if (colon != std::string::npos) {
        const std::string kind = Lower(a.substr(0, colon)), rest = a.substr(colon + 1);
        for (const auto &o : kOtherKindNames)
            if (kind == o.other)
                return "unknown kind '" + a.substr(0, colon) + "' in '" + a + "': drvhost names it " + o.kind + " (" +
                       o.kind + ":" + rest + "); " + form;
        return "unknown kind '" + a.substr(0, colon) + "' in '" + a + "': " + form;
    }
    // The five- and six-digit references of 0xxxx coils, 1xxxx inputs, 3xxxx
    // input registers and 4xxxx registers, counted from 1.
    unsigned long long v;
    const bool digits = !a.empty() && a.find_first_not_of("0123456789") == std::string::npos;
    // A five-digit number may also be a proper N1, so it is taken for a reference only when three
    // valid tag numbers do not follow it.
    if (digits && (a.size() == 5 || a.size() == 6) && ParseUnsigned(a, 999999, v) &&
        (args.size() < 4 || !IsNumber(args[1]) || !IsNumber(args[2]) || !IsNumber(args[3]))) {
        // 40101 splits into 4 and 101, and so does the six-digit 400101. The answer then names
        // hr:100, or hr:101 --base 1.
        const unsigned long long scale = a.size() == 5 ? 10000 : 100000, offset = v % scale;
        // The reference's first digit: the function that reads the kind.
        const uint32_t reads[] = {1, 2, 0, 4, 3};
        const unsigned long long lead = v / scale;
        // Leading digits 5 to 9 have no place in reads, so the bound is checked before the index.
        const FunctionKind *kind = lead < 5 ? KindOfFunction(reads[lead]) : nullptr;
        if (kind && offset >= 1 && offset <= 65536) {
            const std::string name = kind->plain;
            return "'" + a + "' is a reference of the " + std::to_string(lead) + std::string(a.size() - 1, 'x') +
                   " form, counted from 1: drvhost reads it as " + name + ":" + std::to_string(offset - 1) + " (or " +
                   name + ":" + std::to_string(offset) + " --base 1)";
        }
    }
    if (!IsNumber(a)) return "'" + a + "' is not an address: " + form;
    // The first argument is a number, so the fault lies further on. ExpandPlainAddress takes the
    // empty text as a pass, and TakeTagNumbers puts its own general sentence in its place.
    return {};
}

} // namespace

// Afterwards a caller has one form to parse, whichever was typed. Input that begins like the four
// numbers is passed through unchecked.
bool ExpandPlainAddress(HostContext &ctx, std::vector<std::string> &args, bool forWrite, std::string &error)
{
    if (args.empty() || !LooksLikePlainAddress(args[0])) {
        // Four numbers, or what starts as them: the tag numbers' own checks name what is wrong.
        unsigned long long v;
        // The limit is the widest there is on purpose: a first number above 65535 still counts as
        // the numbers' form, and TakeTagNumbers then names it as out of range.
        const bool numbers = args.size() >= 4 && ParseUnsigned(args[0], ULLONG_MAX, v);
        if (numbers || args.empty()) return true;
        error = AddressFault(args);
        return error.empty();
    }
    PlainAddress plain;
    if (!TakePlainAddress(args, plain, error)) return false;
    if (forWrite && args.empty()) {
        error = "write needs a VALUE after the address";
        return false;
    }
    uint16_t n[4];
    if (!ResolvePlainAddress(ctx, plain, forWrite ? args.size() : 0, n, error)) return false;
    std::vector<std::string> four;
    for (uint16_t v : n) four.push_back(std::to_string(v));
    // The numbers go in front of what TakePlainAddress left, which keeps its order.
    args.insert(args.begin(), four.begin(), four.end());
    return true;
}

// Gives a form only when nothing of the entry would be lost by it, so that typing the form asks
// for the same thing.
std::string PlainFormOf(const OperationEntry &e)
{
    if (e.Field("FrameOrder") || e.Field("UseBitMask")) return {};
    long read = e.Field("Read"), write = e.Field("Write"), type = e.Field("Type"), size = e.Field("Size");
    // An entry that only writes is looked up by its write function. The tests below then make sure
    // that both functions belong to the same kind, as one kind names both.
    const FunctionKind *kind = KindOfFunction(static_cast<uint32_t>(read ? read : write));
    if (!kind || (read && static_cast<long>(kind->read) != read) ||
        (write && write != static_cast<long>(kind->writeOne) && write != static_cast<long>(kind->writeMany)))
        return {};
    if (kind->bits) return IsBitType(type) ? kind->plain : std::string();
    PlainType plain;
    if (type < 0 || size < 0 || !PlainTypeOf(uint32_t(type), uint32_t(size), plain)) return {};
    std::string form = std::string(kind->plain) + " --as " + PlainTypeName(plain);
    std::string order = OrderText(plain.width, Flag(e, "ByteOrder"), Flag(e, "WordOrder"), Flag(e, "DWordOrder"));
    // ABCD is what an address without --order means, so it is left out.
    if (order != "ABCD") form += " --order " + order;
    return form;
}

// A plain address is expanded as a read here. On failure args may already hold the expanded
// numbers, and n may be partly filled.
bool TakeTagNumbers(HostContext &ctx, std::vector<std::string> &args, uint16_t n[4], std::string &error)
{
    if (!ExpandPlainAddress(ctx, args, false, error)) return false;
    if (args.size() < 4) {
        error = AddressFault(args);
        if (error.empty()) error = "an address is KIND:ADDRESS (such as hr:100) or the four tag numbers N1 N2 N3 N4";
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        unsigned long long v;
        if (!ParseUnsigned(args[i], 65535, v)) {
            error = "tag number N" + std::to_string(i + 1) + " '" + args[i] + "' is not a number from 0 to 65535";
            return false;
        }
        n[i] = static_cast<uint16_t>(v);
    }
    // TagAddressFault can only object to N4 0, so the table behind TagRulesOf is not read for
    // other tags.
    if (n[3] == 0) {
        error = TagAddressFault(TagRulesOf(ctx), n);
        if (!error.empty()) return false;
    }
    args.erase(args.begin(), args.begin() + 4);
    return true;
}
