/*
 * Answers questions about the library itself: its version, a handle that stands for it and its
 * descriptive texts. A caller gets the handle from IOGetModuleHandle and passes it to
 * IOLoadString, which accepts no other. The handle is just the address of a static byte, so it
 * needs no release and is compared, never read through. The version numbers are the only state
 * that changes, and they are atomics, so the calls here need no lock.
 */
#include <atomic>

#include "tessel.h"

namespace {

// The numbers reported until IOSetVersionInfoForTests replaces them.
std::atomic<uint32_t> g_major{271};
std::atomic<uint32_t> g_minor{0};

// The handle IOGetModuleHandle gives for this library; only its address matters.
const char g_module = 0;

// Pairs a number with a string literal, which lives as long as the library, so the table owns
// nothing and frees nothing.
struct Text {
    uint32_t id;
    const char16_t *text;
};

// Looked up by id and not by position, so entries may be added in any order and gaps do no harm.
// Each id must stay unique, because the search stops at the first match and a second entry with
// the same id would never be found. Ids 0 and 1 have no text and load as empty.
constexpr Text kTexts[] = {
    {2, u"State of the physical layer as it reports it"},
    {3, u"Sets several configuration parameters at once from a list of name/value pairs (offline only)"},
    {4, u"Communication switch: 1 online, 0 offline"},
    {5, u"Kind of physical layer: NONE, Serial or Ethernet"},
    {6, u"Longest wait for an answer, in milliseconds"},
    {7, u"Start with communication switched off"},
    {8, u"How the physical layer keeps its connection"},
    {9, u"Try to restore a lost connection"},
    {10, u"Time between two attempts to restore the connection, in seconds"},
    {11, u"Stop trying after a number of failed attempts"},
    {12, u"Number of failed attempts before giving up"},
    {13, u"Close the connection when it has been idle"},
    {14, u"Idle time before the connection is closed, in seconds"},
    {15, u"Write the driver log"},
    {16, u"File the driver log is written to"},
    {17, u"Serial port number"},
    {18, u"Serial line speed, in bits per second"},
    {19, u"Data bits per character"},
    {20, u"Stop bits: 0 one, 1 one and a half, 2 two"},
    {21, u"Parity: 0 none, 1 odd, 2 even, 3 mark, 4 space"},
    {22, u"Drive the RTS line while sending"},
    {23, u"Raise the DTR line"},
    {24, u"Pause before sending a frame, in milliseconds"},
    {25, u"Pause after sending a frame, in milliseconds"},
    {26, u"Longest wait for CTS, in milliseconds"},
    {27, u"Wait for CTS before sending"},
    {28, u"Pause between two characters sent, in microseconds"},
    {29, u"Answer incoming calls"},
    {30, u"Telephone number dialled by the modem"},
    {31, u"Modem to use"},
    {32, u"Address of the main device"},
    {33, u"TCP or UDP port of the main device"},
    {34, u"Switch to a backup device when the main one fails"},
    {35, u"Address of the backup device"},
    {36, u"TCP or UDP port of the backup device"},
    {37, u"Check that the device answers a ping before connecting"},
    {38, u"Longest wait for a ping answer, in milliseconds"},
    {39, u"Number of pings before the device counts as unreachable"},
    {40, u"Transport protocol: TCP or UDP"},
    {41, u"Wait for the device to connect instead of connecting to it"},
    {42, u"Port on which the device's connection is awaited"},
    {43, u"Command sent to the modem before dialling"},
    {44, u"Longest wait for a modem command, in seconds"},
    {45, u"Telephone number to dial"},
    {46, u"Write to dial the telephone number"},
    {47, u"State of the modem as text"},
    {48, u"1 while the modem is connected"},
    {49, u"Write to hang up"},
    {50, u"Speed of the modem connection, in bits per second"},
    {51, u"1 while the modem is making a connection"},
    {52, u"General"},
    {53, u"Modem"},
    {54, u"Ethernet"},
    {55, u"Device in use: 0 main, 1 backup"},
    {56, u"Write to switch between the main and the backup device"},
    {57, u"Parameters"},
    {58, u"Events reported by the physical layer since the last read"},
    {59, u"Kind of event"},
    {60, u"Part of the physical layer that reported the event"},
    {61, u"Error number of the event"},
    {62, u"Description of the event"},
    {63, u"Tags of the driver kit"},
    {64, u"Events, physical layer state, bulk configuration and the communication switch"},
    {65, u"Modem controls"},
    {66, u"Ethernet controls"},
    {67, u"One tag per configuration parameter"},
    {68, u"Silence between two frames, in milliseconds"},
    {69, u"Drop the echo of the frames sent on the serial line"},
    {70, u"Drop the echo of the frames sent over Ethernet"},
    {71, u"Connect to the main device from a fixed local port"},
    {72, u"Local port used for the main device"},
    {73, u"Connect to the backup device from a fixed local port"},
    {74, u"Local port used for the backup device"},
};

} // namespace

// The kit API is 1.15; the build carries the version of the deliverables.
const char16_t *IOGetKitVersionString() { return u"Tessel kit services 1.15 (Linux), varnelmodbus " VARNEL_VERSION; }

// Both pointers are checked before either is written, so a call that fails with E_POINTER leaves
// the caller's variables as they were.
HRESULT32 IOGetVersionInfo(uint32_t *major, uint32_t *minor)
{
    if (!major || !minor) return E_POINTER;
    *major = g_major.load(std::memory_order_relaxed);
    *minor = g_minor.load(std::memory_order_relaxed);
    return S_OK;
}

// Changes the numbers for the whole process, and they stay changed: a test that needs the defaults
// afterwards has to set them again.
void IOSetVersionInfoForTests(uint32_t major, uint32_t minor)
{
    g_major.store(major, std::memory_order_relaxed);
    g_minor.store(minor, std::memory_order_relaxed);
}

void *IOGetModuleHandle(const char *name)
{
    // Upper and lower case are treated alike, so "tessel.dll" gets the handle too. A null or
    // different name gets null, which IOLoadString then turns down as a foreign module.
    if (!name || IOCompareNoCase(IOFromUtf8(name), u"TESSEL.DLL") != 0) return nullptr;
    // The cast only fits the untyped return value; the byte is const and must not be written
    // through the handle.
    return const_cast<char *>(&g_module);
}

// Returns the number of units copied, without the terminator. A result of 0 covers a wrong handle,
// an unusable buffer and an unknown id alike.
int IOLoadString(void *module, uint32_t id, char16_t *buf, int cap)
{
    // Emptied before the checks, so a caller that ignores the result still finds a terminated
    // string in any usable buffer.
    if (buf && cap > 0) buf[0] = 0;
    if (module != &g_module || !buf || cap <= 0) return 0;
    for (const auto &t : kTexts) {
        if (t.id != id) continue;
        size_t n = IOStrLen16(t.text);
        // A long text is cut to leave room for the terminator: "Modem" with a cap of 4 gives "Mod"
        // and returns 3, and a cap of 1 gives an empty string and 0. The check above has made sure
        // that cap - 1 is not negative, so the cast to size_t keeps its value.
        if (n > static_cast<size_t>(cap - 1)) n = static_cast<size_t>(cap - 1);
        std::memcpy(buf, t.text, n * sizeof(char16_t));
        buf[n] = 0;
        return static_cast<int>(n);
    }
    return 0;
}
