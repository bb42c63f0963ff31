#include <cstdarg>
#include <cstring>

#include "DriverClass.h"
#include "DriverInstance.h"
#include "IODriver.h"
#include "TraceCall.h"
#include "ValueHandle.h"

namespace {

// Longest old records: the aligned layout of version 2 ends with the status
// handle at offset 36, the packed one at offset 32.
constexpr size_t kAlignedOldSize = 40;
// The value handle sits just before the status handle: at offset 28 here, at 32 in the aligned
// layout.
constexpr size_t kPackedOldSize = 36;

uint16_t Get16(const uint8_t *p, size_t offset)
{
    uint16_t v;
    std::memcpy(&v, p + offset, sizeof(v));
    return v;
}

uint32_t Get32(const uint8_t *p, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, p + offset, sizeof(v));
    return v;
}

bool IsEmpty(const char16_t *s) { return s == nullptr || s[0] == 0; }

// Brings a record of version 0, 1 or 2 into the zeroed local record; false
// when it fits neither old shape. Reads only the bytes the old shape has.
bool ConvertOldRequest(const IOTagRequest *old, IOTagRequest &local)
{
    const auto *p = reinterpret_cast<const uint8_t *>(old);
    const uint16_t version = Get16(p, 0);
    const uint16_t service = Get16(p, 2);
    bool packed;
    // Both shapes agree up to n4 at offset 16. The packed one then has its masks at 18 and 22, the
    // aligned one pads to 20 and 24. A service with IO_SVC_MASK set is taken as packed; for others
    // the masks and reserved bytes must be zero, and the aligned shape wins when both fit.
    if (service & IO_SVC_MASK)
        packed = true;
    else if (Get32(p, 20) == 0 && Get32(p, 24) == 0 && p[28] == 0 && p[29] == 0)
        packed = false;
    else if (Get32(p, 18) == 0 && Get32(p, 22) == 0 && p[26] == 0 && p[27] == 0)
        packed = true;
    else
        return false;

    local.version = 6;
    local.service = service;
    local.elementCount = Get16(p, 4);
    local.firstElement = Get16(p, 6);
    local.blockSize = Get16(p, 8);
    local.n1 = Get16(p, 10);
    local.n2 = Get16(p, 12);
    local.n3 = Get16(p, 14);
    local.n4 = Get16(p, 16);
    const size_t valueOffset = packed ? kPackedOldSize - 8 : kAlignedOldSize - 8;
    if (packed) {
        local.andMask = Get32(p, 18);
        local.orMask = Get32(p, 22);
        local.reserved28 = p[26];
        local.reserved29 = p[27];
    }
    local.value = Get32(p, valueOffset);
    // Only version 2 has a status handle, so reading it for version 0 or 1 would run past the
    // record. A zero handle leaves local.status at 0, and drvIO then creates a temporary one.
    if (version == 2) {
        HVALUE status = Get32(p, valueOffset + 4);
        if (status) local.status = status;
    }
    // A packed ReadValue with a block size above 1 is served as a block read; with 0 or 1 it stays
    // a single value.
    if (packed && local.service == ReadValue && local.blockSize > 1) local.service = ReadBlock;
    return true;
}

} // namespace

extern "C" DRV_EXPORT int32_t drvIO(IOTagRequest *request, ...)
{
    va_list ap;
    va_start(ap, request);
    const HVALUE value = va_arg(ap, unsigned int);
    va_end(ap);
    DriverInstance *instance = PluginInstance();
    return instance ? instance->IO(request, value) : -1;
}

int32_t DispatchTagIO(DriverClass &driverClass, IODriver &driver, IOTagRequest *request, HVALUE value)
{
    if (!request || !value) return -1;

    IOTagRequest local;
    ValueHandle temporaryStatus;
    if (request->version < 3) {
        std::memset(&local, 0, sizeof(local));
        if (!ConvertOldRequest(request, local)) return -1;
        if (!local.status) {
            temporaryStatus = ValueHandle::Create();
            if (!temporaryStatus) return -1;
            local.status = temporaryStatus.Get();
        }
        request = &local;
    }

    HRESULT32 status = S_OK;
    TraceCall trace(request, value, &status);
    IOTagAddress address;
    std::memset(&address, 0, sizeof(address));

    IUnknownLike *callerBlob = request->blob;
    bool blobFromValidation = false;
    if (request->flags & IO_FLAG_VALIDATED) {
        status = driver.TagIO(request, value);
    } else if (!IsEmpty(request->name) || !IsEmpty(request->param) || request->blob) {
        status = IO_E_NOTVALIDATED;
    } else {
        address.type = HV_HVAL;
        address.count = (request->service & IO_SVC_BLOCK) ? request->blockSize : 0;
        address.n1 = request->n1;
        address.n2 = request->n2;
        address.n3 = request->n3;
        address.n4 = request->n4;
        status = driverClass.Validate(request->name, request->param, &address);
        if (Succeeded(status)) {
            request->n1 = address.n1;
            request->n2 = address.n2;
            request->n3 = address.n3;
            request->n4 = address.n4;
            request->blob = address.blob;
            blobFromValidation = true;
            status = driver.TagIO(request, value);
        }
    }

    if (IUnknownLike *blob = address.blob) {
        // The caller's record must not keep a pointer whose reference goes now.
        if (blobFromValidation && request->blob == blob) request->blob = callerBlob;
        blob->Release();
    }
    trace.Close();
    return Succeeded(status) ? 1 : -1;
}

// Splits on n1. Ordinary addresses go to the driver's virtual operations; with IO_SPECIAL_N1, n3
// chooses between the kit's own tags (0) and the link's tags (2 to 5), and n4 is the item.
HRESULT32 IODriver::TagIO(IOTagRequest *request, HVALUE value)
{
    using Operation = HRESULT32 (IODriver::*)(IOTagRequest *, HVALUE);
    static const struct {
        uint16_t service;
        Operation operation;
    } operations[] = {
        {IOService::ReadValue, &IODriver::ReadValue},
        {IOService::WriteValue, &IODriver::WriteValue},
        {IOService::ReadBlock, &IODriver::ReadBlock},
        {IOService::WriteBlock, &IODriver::WriteBlock},
        {IOService::ReadBlockElement, &IODriver::ReadBlockElement},
        {IOService::WriteBlockElement, &IODriver::WriteBlockElement},
        {IOService::MaskWriteValue, &IODriver::MaskWriteValue},
        {IOService::MaskWriteBlockElement, &IODriver::MaskWriteBlockElement},
    };

    if (request->n1 != IO_SPECIAL_N1) {
        // Runs before the service is looked up, so PrepareIO also sees services that then end in
        // E_NOTIMPL.
        HRESULT32 hr = PrepareIO(request, value);
        if (Failed(hr)) return hr;
        for (const auto &op : operations)
            if (op.service == request->service) return (this->*op.operation)(request, value);
        return E_NOTIMPL;
    }

    if (request->n2 != 0) return E_NOTIMPL;
    if (request->n3 == 0) return KitTagIO(request->n4, request, value);
    // Read as signed, so 0xFFFF becomes -1 and is refused by the range check.
    const auto n3 = static_cast<int16_t>(request->n3);
    if (n3 < 2 || n3 > 5) return E_NOTIMPL;
    IIOInterface *link = nullptr;
    HRESULT32 hr = GetIOInterface(&link);
    if (Failed(hr) || !link) return Failed(hr) ? hr : E_FAIL;
    switch (request->service) {
    case IOService::ReadValue:
    case IOService::ReadBlock:
    case IOService::ReadBlockElement: hr = link->ReadTag(n3, request->n4, request, value); break;
    case IOService::WriteValue:
    case IOService::WriteBlock:
    case IOService::WriteBlockElement: hr = link->WriteTag(n3, request->n4, request, value); break;
    default: hr = E_NOTIMPL; break;
    }
    // GetIOInterface added a reference for this call. The switch must not return early, or the
    // link would keep it.
    link->Release();
    return hr;
}
