/*
 * Wraps the driver class's tag hooks for validating, normalizing and unnormalizing addresses with
 * null checks and logging. Validate also chooses which hook gets the address, from the parameter,
 * n1 and the name. Failures are logged when the driver log is on, successes only with tracing.
 */
#include <cstring>

#include "DriverClass.h"
#include "KitTags.h"
#include "TextBuilder.h"
#include "tessel.h"

namespace {

constexpr size_t kTagTextCap = 1024;
constexpr size_t kBitTextCap = 32;

bool IsEmpty(const char16_t *s) { return s == nullptr || s[0] == 0; }

bool SameText(const char16_t *a, const char16_t *b)
{
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

} // namespace

HRESULT32 DriverClass::Validate(const char16_t *name, const char16_t *param, IOTagAddress *address)
{
    if (!address) return E_POINTER;
    if (!name) name = u"";
    if (!param) param = u"";

    // A failure sink wants the error line only, so the text of the address
    // as given is built once the outcome is known.
    const bool log = LogEnabled(logDriver);
    // The hooks may rewrite address in place, so the log needs this copy to show what was asked
    // for.
    const IOTagAddress given = *address;

    HRESULT32 hr;
    // A parameter is looked up as a kit tag first, and only when that fails is it validated with
    // the name. This comes before the n1 test, so a parameter wins over IO_SPECIAL_N1.
    if (!IsEmpty(param)) {
        hr = LookupKitTag(param, address);
        // A successful lookup is reported as plain S_OK, whichever success code it returned.
        if (Succeeded(hr))
            hr = S_OK;
        else
            hr = ValidateTagByName(name, param, address);
    } else if (address->n1 == IO_SPECIAL_N1) {
        hr = CheckKitTag(address);
    } else if (!IsEmpty(name)) {
        hr = ValidateTagByName(name, param, address);
    } else {
        hr = ValidateTag(address);
    }

    if (!log || (Succeeded(hr) && !LogTraceEnabled(logDriver))) return hr;
    char16_t before[kTagTextCap];
    {
        TextBuilder tb(before, kTagTextCap);
        AddressText(name, param, given, tb);
        tb.Finish();
    }
    if (Failed(hr)) {
        Log(logDriver, u"Tag(%s).Validate = ERROR (%08X)", before, hr);
        return hr;
    }
    char16_t after[kTagTextCap];
    TextBuilder tb(after, kTagTextCap);
    AddressText(name, param, *address, tb);
    tb.Finish();
    const unsigned type = address->type;
    const unsigned flags = address->flags;
    // Both texts are logged only when validation changed the address as shown; otherwise one is
    // enough.
    if (!SameText(before, after))
        Log(logDriver, u"Tag(%s).Validate = Tag(%s) (type=%u;flags=%u)", before, after, type, flags);
    else
        Log(logDriver, u"Tag(%s).Validate = SUCCESS (type=%u;flags=%u)", before, type, flags);
    return hr;
}

HRESULT32 DriverClass::Normalize(IOTagRequest *request, IIOSpaceRegistry *registry, IOLinearAddress *linear)
{
    if (!linear) return E_POINTER;
    // Cleared before the other pointers are checked, so the caller finds zeros even on E_POINTER.
    std::memset(linear, 0, sizeof(*linear));
    if (!registry || !request) return E_POINTER;

    HRESULT32 hr = NormalizeTag(request, registry, linear);
    // IO_E_NOTHANDLED goes back to the caller without a log line, even though other failures are
    // logged.
    if (hr == IO_E_NOTHANDLED || !LogEnabled(logDriver) || (Succeeded(hr) && !LogTraceEnabled(logDriver))) return hr;

    char16_t text[kTagTextCap];
    TextBuilder tb(text, kTagTextCap);
    RequestText(*request, tb);
    tb.Finish();
    if (Failed(hr)) {
        Log(logDriver, u"Tag(%s).Normalize = ERROR (%08X)", text, hr);
        return hr;
    }
    char16_t bitText[kBitTextCap] = {0};
    // Bit 3 gives the suffix ".Bit3"; bit 0 leaves it empty and so looks the same as no bit.
    if (linear->bit) IOFormat(bitText, kBitTextCap, u".Bit%u", linear->bit);
    // The factor and the cast code are shown when either is set.
    if (linear->factor == 0 && linear->code == 0)
        Log(logDriver, u"Tag(%s).Normalize = Linear(%u:%u)%s", text, linear->space, linear->address, bitText);
    else
        Log(logDriver, u"Tag(%s).Normalize = Linear(%u:%u)%s (x%u,%08X)", text, linear->space, linear->address, bitText,
            linear->factor, linear->code);
    return hr;
}

HRESULT32 DriverClass::Unnormalize(uint32_t address, uint32_t space, const uint8_t *key, IOTagAddress *tag)
{
    if (!tag) return E_POINTER;
    // The old blob must be released before the memset wipes its pointer. The caller therefore has
    // to pass an initialized tag, whose blob is null or a reference it gives up here.
    if (IUnknownLike *blob = tag->blob) blob->Release();
    std::memset(static_cast<void *>(tag), 0, sizeof(*tag));
    // Checked after the clearing, so a null key still leaves an empty tag.
    if (!key) return E_POINTER;

    // The address comes before the space in this call, while the log lines print space:address.
    HRESULT32 hr = UnnormalizeTag(address, space, key, tag);
    if (!LogEnabled(logDriver) || (Succeeded(hr) && !LogTraceEnabled(logDriver))) return hr;
    if (Failed(hr)) {
        Log(logDriver, u"Linear(%u:%u).Unnormalize = ERROR (%08X)", space, address, hr);
        return hr;
    }
    char16_t text[kTagTextCap];
    TextBuilder tb(text, kTagTextCap);
    AddressText(nullptr, nullptr, *tag, tb);
    Log(logDriver, u"Linear(%u:%u).Unnormalize = Tag(%s)", space, address, tb.Finish());
    return hr;
}
