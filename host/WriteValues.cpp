/*
 * Turns the words typed after a write's address into the value to send: a single word becomes a
 * scalar, several become an array whose elements each have their own type.
 */
#include "WriteValues.h"

#include <climits>

#include "ParseNumber.h"

namespace {

void SetElement(HVALUE array, uint32_t i, const std::string &text)
{
    long long n;
    double r;
    // The narrowest reading wins: 7 becomes I32, 3000000000 is too large for that and becomes U32,
    // and an integer outside both ranges is tried as a real. Text that no parser takes is kept as
    // a string.
    if (ParseInteger(text, n) && n >= INT32_MIN && n <= INT32_MAX)
        hvSetAtI32(array, i, static_cast<int32_t>(n));
    else if (ParseInteger(text, n) && n >= 0 && n <= 0xFFFFFFFFll)
        hvSetAtU32(array, i, static_cast<uint32_t>(n));
    else if (ParseReal(text, r))
        hvSetAtR64(array, i, r);
    else
        hvSetAtSTR(array, i, text.c_str());
}

void SetScalar(HVALUE v, const std::string &text)
{
    long long n;
    double r;
    if (ParseInteger(text, n) && n >= INT32_MIN && n <= INT32_MAX)
        hvSetI32(v, static_cast<int32_t>(n));
    else if (ParseInteger(text, n) && n >= 0 && n <= 0xFFFFFFFFll)
        hvSetU32(v, static_cast<uint32_t>(n));
    else if (ParseReal(text, r))
        hvSetR64(v, r);
    else
        hvSetSTR(v, text.c_str());
}

} // namespace

bool ParseWriteValues(HostContext &, uint16_t, const std::vector<std::string> &texts, HVALUE value, std::string &error)
{
    if (texts.empty()) {
        error = "no value to write";
        return false;
    }
    if (texts.size() == 1) {
        SetScalar(value, texts[0]);
        return true;
    }
    // HVAL elements let one write mix integers, reals and strings.
    hvDim(value, HV_ARRAY | HV_HVAL, static_cast<uint32_t>(texts.size()));
    for (size_t i = 0; i < texts.size(); ++i) SetElement(value, static_cast<uint32_t>(i), texts[i]);
    return true;
}
