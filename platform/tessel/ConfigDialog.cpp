/*
 * Runs the settings dialog as a text prompt on standard input and output. IOConfigDialog reads
 * commands in a loop and passes KEY=VALUE to Set, which chooses the value's type and lets
 * MakeTyped or MakeGuessed parse the text. Changes collect in a copy of the settings, which
 * reaches the caller's object only on "ok". List shows that copy with its secret texts masked.
 */
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "tessel.h"

namespace {

constexpr HRESULT32 E_ABORT = static_cast<int32_t>(0x80004004u);

void Print(const std::string &text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    // The prompt has no newline, so without the flush it could stay in the buffer while ReadLine
    // waits.
    std::fflush(stdout);
}

// Reads one line from standard input without buffering ahead, so that what
// follows the dialog's input stays for whoever reads it next.
bool ReadLine(std::string &line)
{
    line.clear();
    for (;;) {
        char c;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of input and read errors end the line alike. A last line without a newline still
        // counts; the next call then answers false.
        if (n <= 0) return !line.empty();
        if (c == '\n') return true;
        line.push_back(c);
    }
}

// The carriage return is trimmed too, so a line ending in CR LF reads as the same command.
std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Takes decimal, or hexadecimal after 0x: "0x1F" is 31 and "010" is 10, not octal. The whole text
// must be used up, so "12a" fails, and a number beyond 64 bits fails through errno.
bool ParseInteger(const std::string &text, long long &out)
{
    if (text.empty()) return false;
    const char *s = text.c_str();
    bool hex = (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'));
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an old error would otherwise count
    // as this one's.
    errno = 0;
    out = std::strtoll(s, &end, hex ? 16 : 10);
    return errno == 0 && end && *end == 0;
}

bool ParseReal(const std::string &text, double &out)
{
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    // strtod also accepts "nan" and "inf"; those are refused here.
    return errno == 0 && end && *end == 0 && std::isfinite(out);
}

// A value of the given type from the text, or 0 when the text does not fit it.
HVALUE MakeTyped(uint8_t type, const std::string &text)
{
    long long i = 0;
    double r = 0;
    HVALUE h = hvCreate();
    if (!h) return 0;
    bool ok = false;
    switch (type) {
    // The range is checked before the cast, which would otherwise wrap: 300 for HV_U8 is refused
    // instead of becoming 44.
    case HV_I8:
        ok = ParseInteger(text, i) && i >= INT8_MIN && i <= INT8_MAX && hvSetI8(h, static_cast<int8_t>(i));
        break;
    case HV_U8: ok = ParseInteger(text, i) && i >= 0 && i <= UINT8_MAX && hvSetU8(h, static_cast<uint8_t>(i)); break;
    case HV_I16:
        ok = ParseInteger(text, i) && i >= INT16_MIN && i <= INT16_MAX && hvSetI16(h, static_cast<int16_t>(i));
        break;
    case HV_U16:
        ok = ParseInteger(text, i) && i >= 0 && i <= UINT16_MAX && hvSetU16(h, static_cast<uint16_t>(i));
        break;
    case HV_I32:
        ok = ParseInteger(text, i) && i >= INT32_MIN && i <= INT32_MAX && hvSetI32(h, static_cast<int32_t>(i));
        break;
    case HV_U32:
        ok = ParseInteger(text, i) && i >= 0 && i <= UINT32_MAX && hvSetU32(h, static_cast<uint32_t>(i));
        break;
    case HV_R32: ok = ParseReal(text, r) && hvSetR32(h, static_cast<float>(r)); break;
    case HV_R64: ok = ParseReal(text, r) && hvSetR64(h, r); break;
    case HV_STR: ok = hvSetSTR(h, text.c_str()) != 0; break;
    // Types without a text form here, such as arrays and lists, leave ok false and yield 0.
    default: break;
    }
    if (!ok) {
        hvRelease(h);
        return 0;
    }
    return h;
}

// Without a known type a value is a number when it reads as one, else text.
HVALUE MakeGuessed(const std::string &text)
{
    long long i;
    double r;
    if (ParseInteger(text, i)) {
        // The narrowest fit comes first: "5" becomes HV_I32, "3000000000" HV_U32, and "5000000000"
        // passes both ranges and ends as HV_R64 below.
        if (i >= INT32_MIN && i <= INT32_MAX) return MakeTyped(HV_I32, text);
        if (i > 0 && i <= UINT32_MAX) return MakeTyped(HV_U32, text);
    }
    if (ParseReal(text, r)) return MakeTyped(HV_R64, text);
    return MakeTyped(HV_STR, text);
}

void List(const CConfigData &config)
{
    std::string out;
    for (const auto &name : config.GetNames()) {
        std::u16string value;
        out += "  ";
        out += IOToUtf8(name);
        out += " = ";
        // GetStr fails for a value that has no text; its type number is shown instead. An empty
        // secret is shown as empty, so the user can see that it is not set.
        if (config.GetStr(name.c_str(), value)) {
            out += IOIsSecretParameter(name.c_str()) && !value.empty() ? IOToUtf8(kSecretShown) : IOToUtf8(value);
        } else {
            HVALUE h = config.GetHVALUE(name.c_str());
            char type[32];
            std::snprintf(type, sizeof type, "<value of type %u>", hvGetType(h));
            hvRelease(h);
            out += type;
        }
        out += '\n';
    }
    Print(out);
}

// The type comes from the present value if that is a plain one, else from the table of known
// parameters, else from the text. Thus "5" for a parameter that holds a text stays a text.
void Set(CConfigData &config, const std::string &key, const std::string &text)
{
    std::u16string name = IOFromUtf8(key);
    HVALUE existing = config.GetHVALUE(name.c_str());
    uint8_t type = hvGetType(existing);
    hvRelease(existing);
    HVALUE value = 0;
    if (type != HV_NULL && type < HV_HVAL) {
        value = MakeTyped(type, text);
    } else if (int known = IOGetParameterType(name.c_str())) {
        value = MakeTyped(static_cast<uint8_t>(known), text);
    } else {
        value = MakeGuessed(text);
    }
    if (!value) {
        Print("  '" + text + "' does not fit the type of " + key + "\n");
        return;
    }
    // PutHVALUE stores a copy, so this reference is still ours to release.
    config.PutHVALUE(name.c_str(), value);
    hvRelease(value);
}

} // namespace

IOConfigPage::~IOConfigPage() = default;

HRESULT32 IOConfigDialog(CConfigData &config, void *, const char16_t *title, std::vector<IOConfigPage *> &pages)
{
    // Edits go to a copy that replaces the settings only when accepted.
    CConfigData edited(config);
    std::string head = IOToUtf8(title ? title : u"Settings");
    head += '\n';
    // The pages only lend their titles to the heading; a null page or title is skipped.
    for (IOConfigPage *page : pages) {
        const char16_t *pageTitle = page ? page->GetTitle() : nullptr;
        if (pageTitle) head += "  [" + IOToUtf8(pageTitle) + "]\n";
    }
    Print(head);
    List(edited);
    Print("Enter KEY=VALUE to change a parameter, 'list' to show them, 'ok' to accept or 'cancel'.\n");

    std::string line;
    for (;;) {
        Print("> ");
        if (!ReadLine(line)) {
            Print("\n");
            // End of input counts as cancel: the edits are dropped with the copy.
            return E_ABORT;
        }
        std::string command = Trim(line);
        if (command.empty()) continue;
        if (command == "ok") {
            config = edited;
            return S_OK;
        }
        if (command == "cancel") return E_ABORT;
        if (command == "list") {
            List(edited);
            continue;
        }
        // Split at the first '=', so the value may contain more of them: "A=b=c" sets A to "b=c".
        // An empty value is allowed, an empty key is not.
        size_t eq = command.find('=');
        std::string key = eq == std::string::npos ? std::string() : Trim(command.substr(0, eq));
        if (key.empty()) {
            Print("  unknown command '" + command + "'\n");
            continue;
        }
        Set(edited, key, Trim(command.substr(eq + 1)));
    }
}
