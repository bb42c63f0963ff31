// What a host needs to load and drive a driver plug-in: the binary records,
// the COM-style interfaces of the driver-class object and of the host, the
// status codes and the twelve exports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "morrow.h"

// ---- status codes -------------------------------------------------------
using HRESULT32 = int32_t;

// Success or failure lies in the sign: codes with the top bit set become negative as int32_t,
// while zero and positive codes are successes. For example 0x80004001 becomes -2147467263.
constexpr HRESULT32 S_OK = 0;
constexpr HRESULT32 S_OFFLINE = 1; // success, driver is offline
constexpr HRESULT32 E_NOTIMPL = static_cast<int32_t>(0x80004001u);
constexpr HRESULT32 E_NOINTERFACE = static_cast<int32_t>(0x80004002u);
constexpr HRESULT32 E_POINTER = static_cast<int32_t>(0x80004003u);
constexpr HRESULT32 E_FAIL = static_cast<int32_t>(0x80004005u);
constexpr HRESULT32 E_UNEXPECTED = static_cast<int32_t>(0x8000FFFFu);
constexpr HRESULT32 E_OUTOFMEMORY = static_cast<int32_t>(0x8007000Eu);
constexpr HRESULT32 E_INVALIDARG = static_cast<int32_t>(0x80070057u);
constexpr HRESULT32 IO_E_NOINTERFACE = static_cast<int32_t>(0x8004E001u); // no physical layer selected
constexpr HRESULT32 IO_E_NOTHANDLED = static_cast<int32_t>(0x8004E002u);
constexpr HRESULT32 IO_E_CANNOTCAST = static_cast<int32_t>(0x8004E003u);
constexpr HRESULT32 IO_E_NOTVALIDATED = static_cast<int32_t>(0x8004E004u);
constexpr HRESULT32 IO_E_INVALIDN1 = static_cast<int32_t>(0x8004E008u);
constexpr HRESULT32 IO_E_INVALIDN2 = static_cast<int32_t>(0x8004E009u);
// The top bit is clear, so Succeeded is true for a link that is not up yet. Callers that need a
// finished connection must compare with this code itself.
constexpr HRESULT32 IO_S_CONNECTING = 0x0004E00F; // link still being established

// Also true for S_OFFLINE and IO_S_CONNECTING, so a test against S_OK is stricter than this one.
inline bool Succeeded(HRESULT32 s) { return s >= 0; }
inline bool Failed(HRESULT32 s) { return s < 0; }

// ---- interface identifiers ------------------------------------------------
struct IOGUID {
    uint8_t b[16];
    // Compares the stored bytes, so both sides must have the memory order that MakeGuid produces.
    bool operator==(const IOGUID &o) const { return std::memcmp(b, o.b, 16) == 0; }
};

// Builds the byte form of {d1-d2-d3-d4-d5} as stored in memory (the first
// three groups little-endian, as on the platforms these GUIDs come from).
constexpr IOGUID MakeGuid(uint32_t d1, uint16_t d2, uint16_t d3, uint16_t d4, uint64_t d5)
{
    // The first three groups go low byte first, d4 and the low 48 bits of d5 high byte first. The
    // driver-class id, which begins 4C9F655F-F7E2-40FA-8ED1, is thus stored as 5F 65 9F 4C E2 F7
    // FA 40 8E D1, followed by d5 as written.
    return IOGUID{{static_cast<uint8_t>(d1), static_cast<uint8_t>(d1 >> 8), static_cast<uint8_t>(d1 >> 16),
                   static_cast<uint8_t>(d1 >> 24), static_cast<uint8_t>(d2), static_cast<uint8_t>(d2 >> 8),
                   static_cast<uint8_t>(d3), static_cast<uint8_t>(d3 >> 8), static_cast<uint8_t>(d4 >> 8),
                   static_cast<uint8_t>(d4), static_cast<uint8_t>(d5 >> 40), static_cast<uint8_t>(d5 >> 32),
                   static_cast<uint8_t>(d5 >> 24), static_cast<uint8_t>(d5 >> 16), static_cast<uint8_t>(d5 >> 8),
                   static_cast<uint8_t>(d5)}};
}

// The standard COM identifier of IUnknown, the same value Windows uses.
constexpr IOGUID IID_IUnknown = MakeGuid(0x00000000, 0x0000, 0x0000, 0xC000, 0x000000000046ull);
constexpr IOGUID IID_IIODriverClass = MakeGuid(0x4C9F655F, 0xF7E2, 0x40FA, 0x8ED1, 0xE8CCC342446Dull);
constexpr IOGUID IID_IIODriverClass2 = MakeGuid(0x7EB80557, 0x6514, 0x4458, 0x9704, 0x1C8A5310362Cull);
constexpr IOGUID IID_IIOTagValidator = MakeGuid(0xD74B266B, 0xBF47, 0x461D, 0x9C97, 0x9CE65BF9DA1Bull);
constexpr IOGUID IID_IIOTagBrowser = MakeGuid(0x0F2083A6, 0xDAC2, 0x4A72, 0x9ED1, 0xD125C5C03438ull);
constexpr IOGUID IID_IIOTagConverter = MakeGuid(0xA0765128, 0xAF8F, 0x428F, 0x9ED8, 0xDB398732BCCCull);
constexpr IOGUID IID_IIOTagCallbacks = MakeGuid(0x0705E1EF, 0x2F3B, 0x4C77, 0x90BC, 0x947894F0CF40ull);
constexpr IOGUID IID_IIOHost = MakeGuid(0x5A2819C6, 0xE745, 0x43F1, 0xA465, 0xC3B4EFE51E83ull);
constexpr IOGUID IID_CModbusLinearTag = MakeGuid(0xC03A79B4, 0xA7E2, 0x4687, 0xA941, 0x34FAB6E3293Aull);

// The three methods come first in each interface derived from this one, in this order, as in COM's
// IUnknown. Callers on the other side of the plug-in boundary reach them by position, so the order
// must not change.
struct IUnknownLike {
    virtual HRESULT32 QueryInterface(const IOGUID &iid, void **out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    // Protected and not virtual, so deleting through an IUnknownLike pointer does not compile; a
    // reference is given up through Release.
    ~IUnknownLike() = default;
};

// ---- binary records ---------------------------------------------------------
enum IOService : uint16_t {
    // Single bits that combine into the services below: one for the direction, then the shape,
    // then the modifiers.
    IO_SVC_READ = 1,
    IO_SVC_WRITE = 2,
    IO_SVC_SINGLE = 4,
    IO_SVC_BLOCK = 8,
    IO_SVC_ELEMENT = 16,
    IO_SVC_MASK = 32,

    // READ | SINGLE, 1 + 4.
    ReadValue = 5,
    WriteValue = 6,
    // READ | BLOCK, 1 + 8.
    ReadBlock = 9,
    WriteBlock = 10,
    // READ | BLOCK | ELEMENT, 1 + 8 + 16. An element service therefore also has the block bit set,
    // and a test of that bit alone does not tell the two apart.
    ReadBlockElement = 25,
    WriteBlockElement = 26,
    // WRITE | SINGLE | MASK, 2 + 4 + 32. Masked writes keep the write bit, so a test for
    // IO_SVC_WRITE finds them too.
    MaskWriteValue = 38,
    // WRITE | BLOCK | ELEMENT | MASK, 2 + 8 + 16 + 32.
    MaskWriteBlockElement = 58,
};

constexpr uint32_t IO_FLAG_VALIDATED = 2;
// The largest number the 16-bit n1 can hold.
constexpr uint16_t IO_SPECIAL_N1 = 65535;

// The host's request for one tag and one operation; layout version 6.
struct IOTagRequest {
    uint16_t version;
    uint16_t service;
    uint16_t elementCount;
    uint16_t firstElement;
    uint16_t blockSize;
    uint16_t n1, n2, n3, n4;
    // Fills offset 18 so that andMask starts at 20, a multiple of four. The numbers in the pad and
    // reserved names are byte offsets, here and in TagBrowseItem, counted with 32-bit pointers.
    uint16_t pad18;
    uint32_t andMask;
    uint32_t orMask;
    uint8_t reserved28;
    uint8_t reserved29;
    uint16_t pad30;
    HVALUE value;
    HVALUE status;
    uint32_t scanPeriod;
    uint32_t flags;
    // Everything before this pointer has a fixed width, so it sits at offset 48 with 32-bit and
    // 64-bit pointers alike. The fields after it move when pointers are 8 bytes.
    IUnknownLike *blob;
    const char16_t *name;
    const char16_t *param;
    uint32_t reserved60;
};

#pragma pack(push, 1)
// Tag address exchanged with validation (packed).
struct IOTagAddress {
    uint8_t type;
    // Packing puts this at offset 1 and flags at 11, both unaligned. Read and write the fields
    // through the struct; a plain pointer to one of them may be misaligned.
    uint16_t count;
    uint16_t n1, n2, n3, n4;
    uint32_t flags;
    IUnknownLike *blob;
};
#pragma pack(pop)

// Five 32-bit words without pointers or padding, so the size is 20 on every target.
struct IOLinearAddress {
    uint32_t address;
    uint32_t bit;
    uint32_t space;
    uint32_t factor;
    uint32_t code;
};

enum TagBrowseKind : uint32_t { TBI_FOLDER = 1, TBI_TAG = 4, TBI_BLOCK = 5, TBI_ELEMENT = 6 };

struct TagBrowseItem {
    uint32_t size;
    uint32_t kind;
    const char16_t *name;
    uint32_t reserved12;
    const char16_t *description;
    uint32_t reserved20;
    uint32_t reserved24;
    uint32_t reserved28;
    const char16_t *parameter;
    uint32_t reserved36;
    uint32_t reserved40;
    uint32_t restrictions; // 1 not readable, 2 not writable
    uint32_t countOrIndex;
    // Four words from offset 52 bring the record to 68 bytes with 32-bit pointers.
    uint32_t reserved52[4];
};

// Holds for both pointer widths, because the checked fields follow only fixed-width ones. A field
// inserted or resized ahead of them stops the build here.
static_assert(offsetof(IOTagRequest, value) == 32 && offsetof(IOTagRequest, blob) == 48, "IOTagRequest layout");
static_assert(offsetof(IOTagAddress, flags) == 11 && offsetof(IOTagAddress, blob) == 15, "IOTagAddress layout");
static_assert(sizeof(IOLinearAddress) == 20, "IOLinearAddress layout");
#if UINTPTR_MAX == 0xFFFFFFFFu
// Total sizes include pointers, so they are checked on 32-bit targets only.
static_assert(sizeof(IOTagRequest) == 64, "IOTagRequest must be 64 bytes on 32-bit targets");
static_assert(sizeof(IOTagAddress) == 19, "IOTagAddress must be 19 bytes on 32-bit targets");
static_assert(sizeof(TagBrowseItem) == 68, "TagBrowseItem must be 68 bytes on 32-bit targets");
#endif

// ---- host interfaces offered to the driver ---------------------------------
struct IIOSpaceRegistry : IUnknownLike {
    // Number of the linear space that holds the key, able to hold capacity
    // driver elements.
    virtual HRESULT32 GetSpace(const uint8_t *key, uint32_t keyLength, uint32_t capacity, uint32_t flags,
                               uint32_t *space) = 0;
};

struct IIOBrowseFolder : IUnknownLike {
    virtual HRESULT32 AddItem(const TagBrowseItem *item, IIOBrowseFolder **child, uint32_t reserved) = 0;
};

struct IIOCallbackSink : IUnknownLike {
    virtual HRESULT32 OnValue(uint32_t callback, HVALUE value) = 0;
};

// ---- interfaces of the driver-class object -----------------------------------
class CConfigData;
// Declared by name only: the interface below uses these classes just through pointers and
// references, so a host need not include their definitions.
class IODriver;
class IOConfigPage;

// Calls go through the virtual table, whose slots follow the order of declaration. Inserting,
// removing or reordering a method, the destructor included, breaks hosts and plug-ins built
// against the earlier order.
struct IIODriverClass : IUnknownLike {
    virtual int32_t SetSettingsHandle(HVALUE settings) = 0;
    virtual HRESULT32 DriverDialog(void *parentWindow) = 0;
    virtual IIODriverClass *CreateDriverObject() = 0;
    // Public and virtual, unlike the base's destructor, so an object can be deleted through this
    // interface. It takes up room in the virtual table between its neighbours, so it must stay in
    // this place.
    virtual ~IIODriverClass() = default;
    virtual const char *GetDriverName() = 0;
    virtual uint32_t GetCaps() = 0;
    virtual IODriver *CreateIODriver(HVALUE settings, uint16_t a, uint16_t b, uint16_t c, uint16_t d) = 0;
    virtual const char *GetSettingsTitle() = 0;
    virtual void LoadDefaultSettings(CConfigData &config) = 0;
    virtual IOConfigPage *GetSettingsPage(CConfigData &config, int index) = 0;
    virtual HRESULT32 ValidateTagByName(const char16_t *name, const char16_t *param, IOTagAddress *address) = 0;
    virtual HRESULT32 ValidateTag(IOTagAddress *address) = 0;
    // The driver's own items for the tag browser (the kit's tree is built by
    // IIOTagBrowser::BrowseTags, which calls this).
    virtual HRESULT32 BrowseDriverTags(IIOBrowseFolder *browser) = 0;
    virtual HRESULT32 NormalizeTag(IOTagRequest *request, IIOSpaceRegistry *registry, IOLinearAddress *linear) = 0;
    virtual HRESULT32 UnnormalizeTag(uint32_t address, uint32_t space, const uint8_t *key, IOTagAddress *tag) = 0;
    virtual HRESULT32 CastTagAfterRead(HVALUE source, uint32_t count, uint32_t factor, uint32_t code,
                                       HVALUE destination) = 0;
    virtual HRESULT32 CastTagBeforeWrite(HVALUE source, uint32_t count, uint32_t factor, uint32_t code,
                                         HVALUE destination) = 0;
    virtual int32_t SupportsCallback(IOTagRequest *request) = 0;
};

struct IIOTagValidator : IUnknownLike {
    virtual HRESULT32 Validate(const char16_t *name, const char16_t *param, IOTagAddress *address) = 0;
};

struct IIOTagBrowser : IUnknownLike {
    virtual HRESULT32 BrowseTags(IIOBrowseFolder *browser) = 0;
};

// Its four methods have the same parameter lists as NormalizeTag, UnnormalizeTag, CastTagAfterRead
// and CastTagBeforeWrite of IIODriverClass.
struct IIOTagConverter : IUnknownLike {
    virtual HRESULT32 Normalize(IOTagRequest *request, IIOSpaceRegistry *registry, IOLinearAddress *linear) = 0;
    virtual HRESULT32 Unnormalize(uint32_t address, uint32_t space, const uint8_t *key, IOTagAddress *tag) = 0;
    virtual HRESULT32 CastAfterRead(HVALUE source, uint32_t count, uint32_t factor, uint32_t code,
                                    HVALUE destination) = 0;
    virtual HRESULT32 CastBeforeWrite(HVALUE source, uint32_t count, uint32_t factor, uint32_t code,
                                      HVALUE destination) = 0;
};

struct IIOTagCallbacks : IUnknownLike {
    virtual HRESULT32 Start(IOTagRequest *request, IIOCallbackSink *sink, uint32_t callback) = 0;
    // Only the number given to Start is passed here and to SetScan, so it alone has to identify
    // the subscription.
    virtual HRESULT32 Stop(uint32_t callback) = 0;
    virtual HRESULT32 SetScan(uint32_t callback, uint32_t period) = 0;
};

// ---- the twelve exports -------------------------------------------------------
#if defined(_WIN32)
#define DRV_EXPORT
#else
// Keeps the exports visible to dlsym even when the plug-in is built with hidden visibility by
// default.
#define DRV_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
// C linkage leaves the names unmangled, so a host can look them up by the plain text. It also
// means the linker can't notice a changed signature: the matching PFN_ type below must be changed
// by hand.
DRV_EXPORT const char *drvGetDriverName();
DRV_EXPORT uint32_t drvGetCaps();
DRV_EXPORT int32_t drvGetDriverObject(IIODriverClass **out);
DRV_EXPORT int32_t drvSetSettingsHandle(HVALUE settings);
DRV_EXPORT int16_t drvDriverDialog(void *parentWindow);
DRV_EXPORT int32_t drvStartComm(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
DRV_EXPORT int32_t drvStopComm(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
// The compiler can't check or convert what follows request, so a caller must pass exactly the type
// the driver reads. The benchmarks pass the HVALUE that is also in request->value.
DRV_EXPORT int32_t drvIO(IOTagRequest *request, ...);
DRV_EXPORT int32_t drvGetStatus(const char *name, HVALUE value);
DRV_EXPORT int32_t drvSetStatus(const char *name, HVALUE value);
DRV_EXPORT uint32_t TesselLibGetVersion();
DRV_EXPORT uint32_t TesselLib_v1_15();
}

// Function pointer types for hosts that load the plug-in with dlopen.
using PFN_drvGetDriverName = const char *(*)();
using PFN_drvGetCaps = uint32_t (*)();
using PFN_drvGetDriverObject = int32_t (*)(IIODriverClass **);
using PFN_drvSetSettingsHandle = int32_t (*)(HVALUE);
using PFN_drvDriverDialog = int16_t (*)(void *);
using PFN_drvStartComm = int32_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
using PFN_drvStopComm = int32_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
using PFN_drvIO = int32_t (*)(IOTagRequest *, ...);
using PFN_drvGetStatus = int32_t (*)(const char *, HVALUE);
using PFN_drvSetStatus = int32_t (*)(const char *, HVALUE);
using PFN_TesselLibGetVersion = uint32_t (*)();
