/*
 * Implements the C interface to a table of handle-addressed values that hold a scalar, a nested
 * value, a typed array, an array of elements or a list. A read goes through ReadWith or ReadRun,
 * which lock the value, turn the wanted part into a Scalar and convert it while the lock is held;
 * a write builds a Scalar first and hands it to SetWhole or SetAt. Range calls try a bulk path
 * under one lock and fall back to single elements. An element of an HVAL array keeps its number
 * inline or owns a handle, and the value's handles and uniform fields record what its elements may
 * hold, so a change to elements must keep both in step. References to nested values are taken
 * under the lock, while replaced contents are dropped after it is released.
 */
#include "Convert.h"
#include "ValueTable.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

using namespace morrow;

namespace {

// The ceiling for hvDim, hvDimFrom and hvDimFromRegisters, tested before any storage is allocated;
// hvDimFromWords has its own, much lower one.
constexpr uint32_t kMaxCount = 16777216;
// Bounds nesting walks and copies; a list that holds itself ends here.
constexpr int kMaxDepth = 64;
// The most elements hvDimFromWords copies: the registers of the longest answer.
constexpr uint32_t kWordsAtOnce = 125;

// Runs f and turns any exception, such as a failed allocation, into the caller's failure value, so
// that none crosses the C boundary. Locks taken inside f are scoped objects and are released while
// the exception unwinds.
template <class R, class F> R Guard(R fail, F &&f) noexcept
{
    try {
        return f();
    } catch (...) {
        return fail;
    }
}

// A default value stamped with the current time; hvCreate and empty elements that are given a
// value of their own start from it.
Value NewValue()
{
    Value v;
    v.stamp = etGetTimeDouble();
    return v;
}

// Puts fresh's contents into h; whatever fresh ends up holding (the old
// contents, or its own on failure) is dropped outside the lock.
bool Replace(HVALUE h, Value &fresh) noexcept
{
    bool ok = false;
    {
        Locked l(h);
        if (l) {
            // Only the swap happens under the lock. Afterwards fresh owns what h held, which is
            // why it must be dropped on success as well as on failure.
            SwapContents(l.value(), fresh);
            ok = true;
        }
    }
    DropContents(fresh);
    return ok;
}

// Runs f on element i of h (on h itself when `whole`), following nested values.
template <class R, class F> R ReadWith(HVALUE h, uint32_t i, bool whole, R fail, F &&f)
{
    // The one nested value this walk has a reference to; 0 while it is still on the caller's own
    // handle, which is not released here.
    HVALUE held = 0;
    R result = fail;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        Locked l(h);
        if (!l) break;
        Scalar s;
        HVALUE nested = 0;
        bool ok = whole ? ReadWhole(l.value(), s, nested) : ReadElement(l.value(), i, s, nested);
        if (!ok) break;
        // f runs with the lock still held, because a text Scalar points into the value's storage.
        if (!nested) {
            result = f(s);
            break;
        }
        // The reference is taken before the lock goes, since the nested value could otherwise be
        // released in between. Only then is the previous holder dropped, which may have been the
        // one thing keeping the nested value alive.
        if (!UseRef(nested)) break;
        l.Unlock();
        if (held) DropRef(held);
        held = h = nested;
        // The index applies to the outermost value only; from here on the nested value is read as
        // a whole, so a nested array makes the read fail.
        whole = true;
    }
    if (held) DropRef(held);
    return result;
}

// Shared body of the typed getters: answers 1 only if the element exists and Convert accepts it. A
// null out, a dead handle and a failed conversion all give 0.
template <class T, bool (*Convert)(const Scalar &, T &)> int GetAt(HVALUE h, uint32_t i, bool whole, T *out)
{
    if (!out) return 0;
    return Guard(0,
                 [&] { return ReadWith(h, i, whole, 0, [&](const Scalar &s) { return Convert(s, *out) ? 1 : 0; }); });
}

// The text is copied inside the callback, while the lock keeps it valid. A result of 0 means
// failure; an empty text answers 1, its length plus one.
uint32_t GetText(HVALUE h, uint32_t i, bool whole, char *buf, uint32_t size)
{
    return Guard(0u,
                 [&] { return ReadWith(h, i, whole, 0u, [&](const Scalar &s) { return CopyText(s, buf, size); }); });
}

int SetWhole(HVALUE h, const Scalar &s)
{
    return Guard(0, [&] {
        // Declared outside the locked scope so that the old contents outlive the lock and are
        // dropped after it.
        Value old;
        {
            Locked l(h);
            if (!l) return 0;
            AssignScalar(l.value(), s, old);
        }
        DropContents(old);
        return 1;
    });
}

// An element that was empty is stamped `stamp`, or the current time while that is negative.
int SetAt(HVALUE h, uint32_t i, const Scalar &s, double stamp = -1.0)
{
    return Guard(0, [&] {
        HVALUE element = 0;
        {
            Locked l(h);
            if (!l) return 0;
            Value &v = l.value();
            // A typed array keeps its element type: s is converted to it, and the store fails if
            // that is not possible.
            if ((v.type & HV_ARRAY) && (v.type & 0x7F) != HV_HVAL) return StoreElement(v, i, s) ? 1 : 0;
            if (!(v.type & HV_ARRAY)) {
                // A value that is not an array acts as an array of one: index 0 replaces the whole
                // value and any other index fails.
                if (i != 0) return 0;
                Value old;
                AssignScalar(v, s, old);
                l.Unlock();
                DropContents(old);
                return 1;
            }
            if (i >= v.count) return 0;
            Element &e = v.items[i];
            // A nonzero uniform promises that every element is an inline number of that type.
            // CopyWords relies on it to copy elements as a block, so it must be cleared before an
            // element of another type goes in.
            if (s.type != v.uniform) v.uniform = 0;
            if (!e.handle) {
                // Only an element that was empty gets a stamp here; overwriting a number leaves
                // its stamp as it was. This comes before InlineValue below, which carries the
                // stamp into the new value.
                if (e.type == HV_NULL) e.stamp = stamp >= 0.0 ? stamp : etGetTimeDouble();
                if (IsInlineType(s.type)) {
                    StoreInline(e, s);
                    return 1;
                }
                // Text needs a value of its own; it keeps the element's stamp.
                Value fresh;
                InlineValue(e, fresh);
                Value none;
                AssignScalar(fresh, s, none);
                // The element is switched over to the handle only once Publish has succeeded;
                // until then it holds no handle.
                HVALUE made = Publish(std::move(fresh));
                if (!made) return 0;
                e.handle = made;
                // With a handle present the element's own type is no longer used; readers test the
                // handle first.
                e.type = HV_NULL;
                v.handles = true;
                return 1;
            }
            element = e.handle;
            // The reference keeps the element's value alive after the array's lock is released, so
            // that SetWhole can lock that value without holding the array's lock as well.
            if (!UseRef(element)) return 0;
        }
        int r = SetWhole(element, s);
        DropRef(element);
        return r;
    });
}

// Signed, Unsigned and Real widen a number to the 64-bit form that matches its type and keep the
// original type as the tag. An int8_t of -5 becomes i = -5 with type HV_I8, so the tag tells a
// reader which union member is valid.
Scalar Signed(uint8_t type, int64_t x)
{
    Scalar s;
    s.type = type;
    s.i = x;
    return s;
}

Scalar Unsigned(uint8_t type, uint64_t x)
{
    Scalar s;
    s.type = type;
    s.u = x;
    return s;
}

Scalar Real(uint8_t type, double x)
{
    Scalar s;
    s.type = type;
    s.d = x;
    return s;
}

// Borrows x without copying it, so the Scalar must not outlive the caller's string. x must not be
// null; callers test for that first.
Scalar Text(const char *x)
{
    Scalar s;
    s.type = HV_STR;
    s.text = x;
    s.length = std::strlen(x);
    return s;
}

Scalar Time(const HTIME &x)
{
    Scalar s;
    s.type = HV_TIME;
    s.t = x;
    return s;
}

// An array that has the shape asked for already gets empty elements in the
// storage it has; false when it must be built anew.
bool ClearInPlace(HVALUE h, uint8_t type, uint32_t count)
{
    Locked l(h);
    if (!l) return false;
    Value &v = l.value();
    // The type is compared with its array bit, so a scalar does not match an array of the same
    // element type.
    if (v.type != type || v.count != count) return false;
    switch (type & 0x7F) {
    case HV_HVAL:
        // Elements emptied before one with a handle go with the storage anyway.
        for (Element &e : v.items) {
            // A handle has to be released, which this function does not do; the caller then builds
            // a new array, and Replace drops the old one with its handles.
            if (e.handle) return false;
            e = Element{};
        }
        // The loop got to the end without meeting a handle, so the flag can be cleared. The
        // elements are empty now, so no common number type holds either.
        v.handles = false;
        v.uniform = 0;
        break;
    case HV_STR:
        for (std::string &text : v.texts) text.clear();
        break;
    default: std::fill(v.raw.begin(), v.raw.end(), uint8_t{0}); break;
    }
    return true;
}

// Value k of an hvSetAtRange array; false for a null text.
bool RangeValue(uint8_t type, const void *values, uint32_t k, Scalar &s)
{
    switch (type) {
    case HV_I8: s = Signed(type, static_cast<const int8_t *>(values)[k]); return true;
    case HV_U8: s = Unsigned(type, static_cast<const uint8_t *>(values)[k]); return true;
    case HV_I16: s = Signed(type, static_cast<const int16_t *>(values)[k]); return true;
    case HV_U16: s = Unsigned(type, static_cast<const uint16_t *>(values)[k]); return true;
    case HV_I32: s = Signed(type, static_cast<const int32_t *>(values)[k]); return true;
    case HV_U32: s = Unsigned(type, static_cast<const uint32_t *>(values)[k]); return true;
    case HV_R32: s = Real(type, static_cast<const float *>(values)[k]); return true;
    case HV_R64: s = Real(type, static_cast<const double *>(values)[k]); return true;
    case HV_STR: {
        const char *text = static_cast<const char *const *>(values)[k];
        if (!text) return false;
        s = Text(text);
        return true;
    }
    case HV_TIME: s = Time(static_cast<const HTIME *>(values)[k]); return true;
    default: return false;
    }
}

// The time of a store of several elements, read once and only if an element needs it.
double Now(double &now)
{
    if (now < 0.0) now = etGetTimeDouble();
    return now;
}

// Element i of an array whose lock is held; false when the element needs
// SetAt's general path, or the store fails.
bool StoreLocked(Value &v, uint32_t i, const Scalar &s, double &now)
{
    if (!(v.type & HV_ARRAY)) return false;
    if ((v.type & 0x7F) != HV_HVAL) return StoreElement(v, i, s);
    // Text, which needs a value of its own, and an index past the end are left to SetAt, as is an
    // element that already has a handle.
    if (i >= v.count || !IsInlineType(s.type)) return false;
    Element &e = v.items[i];
    if (e.handle) return false;
    // The stamp must be set before StoreInline, which overwrites the type that marks the element
    // as empty.
    if (e.type == HV_NULL) e.stamp = Now(now);
    if (s.type != v.uniform) v.uniform = 0;
    StoreInline(e, s);
    return true;
}

// The inline run of an HVAL array: plain numbers from first on, under one
// lock, up to the first element that has a handle of its own. Answers how
// many were stored; the rest take the general path.
template <class T, class Field> uint32_t StoreInlineRun(HVALUE h, uint32_t first, uint32_t count, uint8_t type,
                                                        const T *values, Field field, double &now)
{
    Locked l(h);
    if (!l) return 0;
    Value &v = l.value();
    if (first >= v.count) return 0;
    // Clips the run to the array's end: with first = 5, count = 10 and 8 elements, n is 3.
    const uint32_t n = std::min(count, v.count - first);
    // An array of that very type takes the values as they are packed.
    if (v.type == (HV_ARRAY | type)) {
        std::memcpy(v.raw.data() + static_cast<size_t>(first) * sizeof(T), values, n * sizeof(T));
        return n;
    }
    if (v.type != (HV_ARRAY | HV_HVAL)) return 0;
    // Cleared even when the run would cover the whole array; only the functions that build an
    // array set uniform to a type.
    if (type != v.uniform) v.uniform = 0;
    Element *e = v.items.data() + first;
    // Read at most once, and only if an element of the run is empty.
    double stamp = now;
    // If the stamp is still negative after this test, no element of the run is empty, so the loop
    // below never stores the negative marker as a time.
    if (stamp < 0.0 && std::any_of(e, e + n, [](const Element &x) { return !x.handle && x.type == HV_NULL; }))
        stamp = now = etGetTimeDouble();
    uint32_t k = 0;
    // Stops at the first handle, because writing inline there would leave the element with both a
    // number and a value of its own. The caller goes on from the returned count.
    for (; k < n && !e[k].handle; ++k) {
        if (e[k].type == HV_NULL) e[k].stamp = stamp;
        e[k].type = type;
        field(e[k].s, values[k]);
    }
    return k;
}

// Elements without a handle that become count values of type at once, all
// stamped `stamp`; field sets all of the element's bits.
template <class T, class Field>
void FillInline(Element *e, uint32_t count, uint8_t type, const T *values, Field field, double stamp)
{
#pragma GCC unroll 4
    // The handle field is not touched, so the elements passed in must already have none.
    for (uint32_t k = 0; k < count; ++k) {
        Element &x = e[k];
        x.type = type;
        field(x.s, values[k]);
        x.stamp = stamp;
    }
}

// Picks the C type of values and the matching 64-bit member from the type tag. False for texts,
// times and other types that are not numbers.
bool FillInline(Element *e, uint32_t count, uint8_t type, const void *values, double stamp)
{
    const auto asSigned = [](Bits &b, auto x) { b.i = x; };
    const auto asUnsigned = [](Bits &b, auto x) { b.u = x; };
    const auto asReal = [](Bits &b, auto x) { b.d = x; };
    switch (type) {
    case HV_I8: FillInline(e, count, type, static_cast<const int8_t *>(values), asSigned, stamp); return true;
    case HV_U8: FillInline(e, count, type, static_cast<const uint8_t *>(values), asUnsigned, stamp); return true;
    case HV_I16: FillInline(e, count, type, static_cast<const int16_t *>(values), asSigned, stamp); return true;
    case HV_U16: FillInline(e, count, type, static_cast<const uint16_t *>(values), asUnsigned, stamp); return true;
    case HV_I32: FillInline(e, count, type, static_cast<const int32_t *>(values), asSigned, stamp); return true;
    case HV_U32: FillInline(e, count, type, static_cast<const uint32_t *>(values), asUnsigned, stamp); return true;
    case HV_R32: FillInline(e, count, type, static_cast<const float *>(values), asReal, stamp); return true;
    case HV_R64: FillInline(e, count, type, static_cast<const double *>(values), asReal, stamp); return true;
    default: return false;
    }
}

// Elements 0..count-1 of from, 16-bit numbers packed or as hvDimFrom stored
// them, into e as numbers of type (HV_U16 or HV_I16) with their stamps; false
// for any other source.
bool CopyWords(Element *e, const Value &from, uint32_t count, uint8_t type)
{
    // A longer source is accepted and its leading elements are taken; a shorter one is refused
    // before anything is written.
    if (from.count < count) return false;
    if (from.type == (HV_ARRAY | HV_U16)) {
        // Packed numbers have no stamps of their own: they take the value's.
        return FillInline(e, count, type, from.raw.data(), from.stamp);
    }
    // uniform being HV_U16 guarantees that no element has a handle. That is what makes the block
    // copy below possible, since a copied handle would need a reference of its own.
    if (from.type != (HV_ARRAY | HV_HVAL) || from.uniform != HV_U16) return false;
    // Copies type, number and stamp of each element in one go, so every element keeps the time it
    // had in the source.
    std::memcpy(static_cast<void *>(e), from.items.data(), count * sizeof(Element));
    // An unsigned register kept as a signed one: its bits as int16_t.
    if (type == HV_I16)
        for (uint32_t k = 0; k < count; ++k) {
            e[k].type = HV_I16;
            // Narrowing to 16 bits first and then widening with the sign gives 65534 as -2;
            // assigning the unsigned number directly would keep 65534.
            e[k].s.i = static_cast<int16_t>(static_cast<uint16_t>(e[k].s.u));
        }
    return true;
}

// CopyWords into to's own elements: 1 when done, 0 for a source it cannot
// take, -1 when to has another shape (nothing is copied then).
int CopyWordsInPlace(Value &to, const Value &from, uint32_t count, uint8_t type)
{
    // Goes by the handles flag alone and does not scan the elements; a set flag sends the caller
    // to the path with a fresh array.
    if (!(to.type == (HV_ARRAY | HV_HVAL) && to.count == count && !to.handles)) return -1;
    if (!CopyWords(to.items.data(), from, count, type)) return 0;
    to.uniform = type;
    return 1;
}

// Chooses the C type for the bulk store. Texts and times give 0, which sends the entire range to
// the element-by-element loop in hvSetAtRangeAt.
uint32_t StoreInlineRun(HVALUE h, uint32_t first, uint32_t count, uint8_t type, const void *values, double &now)
{
    const auto asSigned = [](Bits &b, auto x) { b.i = x; };
    const auto asUnsigned = [](Bits &b, auto x) { b.u = x; };
    const auto asReal = [](Bits &b, auto x) { b.d = x; };
    switch (type) {
    case HV_I8: return StoreInlineRun(h, first, count, type, static_cast<const int8_t *>(values), asSigned, now);
    case HV_U8: return StoreInlineRun(h, first, count, type, static_cast<const uint8_t *>(values), asUnsigned, now);
    case HV_I16: return StoreInlineRun(h, first, count, type, static_cast<const int16_t *>(values), asSigned, now);
    case HV_U16: return StoreInlineRun(h, first, count, type, static_cast<const uint16_t *>(values), asUnsigned, now);
    case HV_I32: return StoreInlineRun(h, first, count, type, static_cast<const int32_t *>(values), asSigned, now);
    case HV_U32: return StoreInlineRun(h, first, count, type, static_cast<const uint32_t *>(values), asUnsigned, now);
    case HV_R32: return StoreInlineRun(h, first, count, type, static_cast<const float *>(values), asReal, now);
    case HV_R64: return StoreInlineRun(h, first, count, type, static_cast<const double *>(values), asReal, now);
    default: return 0;
    }
}

// An inline element's number, kept as StoreInlineRun stores it for T.
template <class T> T InlineAs(const Bits &b)
{
    // T selects the union member that the store used. The narrowing loses nothing as long as the
    // element's type tag matches T, which ReadRun checks before each call.
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(b.d);
    else if constexpr (std::is_signed_v<T>)
        return static_cast<T>(b.i);
    else
        return static_cast<T>(b.u);
}

// Elements from first on read under one lock, up to the first nested value
// (the general path follows it) or the first that does not convert.
template <class T, bool (*Convert)(const Scalar &, T &)>
uint32_t ReadRun(HVALUE h, uint32_t first, uint32_t count, uint8_t type, T *out)
{
    uint32_t done = 0;
    // Each pass reads under one lock until it meets a nested value; that one is fetched by GetAt
    // after the lock is released, and the next pass goes on behind it.
    while (done < count) {
        HVALUE nested = 0;
        {
            Locked l(h);
            if (!l) break;
            const Value &v = l.value();
            // An array of that very type is copied as it is packed.
            if (v.type == (HV_ARRAY | type) && first + done < v.count) {
                // A range past the end is cut here, and the caller sees it from the smaller count
                // returned.
                const uint32_t n = std::min(count - done, v.count - (first + done));
                std::memcpy(out + done, v.raw.data() + static_cast<size_t>(first + done) * sizeof(T), n * sizeof(T));
                done += n;
                break;
            }
            if (v.type == (HV_ARRAY | HV_HVAL) && first + done < v.count) {
                // Inline elements of that very type need no conversion.
                const Element *e = v.items.data() + (first + done);
                const uint32_t n = std::min(count - done, v.count - (first + done));
                T *to = out + done;
                uint32_t k = 0;
                // Only when the flag is set does each element need the handle test; otherwise its
                // type alone decides.
                if (v.handles) {
                    for (; k < n && !e[k].handle && e[k].type == type; ++k) to[k] = InlineAs<T>(e[k].s);
                } else {
                    // Two at a time while both are of the type: half the loop's own tests.
                    for (; k + 1 < n && e[k].type == type && e[k + 1].type == type; k += 2) {
                        to[k] = InlineAs<T>(e[k].s);
                        to[k + 1] = InlineAs<T>(e[k + 1].s);
                    }
                    for (; k < n && e[k].type == type; ++k) to[k] = InlineAs<T>(e[k].s);
                }
                done += k;
            }
            // Takes over where the copy above stopped, for instance at an element of another type,
            // and converts one element at a time under the same lock. It stays in charge until the
            // end, a nested value or a failed conversion.
            Scalar s;
            while (done < count && ReadElement(v, first + done, s, nested) && !nested && Convert(s, out[done])) ++done;
        }
        // nested is 0 when the range is complete, the elements have run out or a conversion
        // failed, and each of these ends the read. Otherwise GetAt locks h again and follows the
        // nested value.
        if (!nested || !GetAt<T, Convert>(h, first + done, false, out + done)) break;
        ++done;
    }
    return done;
}

// Instantiates ReadRun with the converter for the type; texts and times are not read in ranges and
// give 0.
uint32_t GetRange(HVALUE h, uint32_t first, uint32_t count, uint8_t type, void *values)
{
    switch (type) {
    case HV_I8: return ReadRun<int8_t, ToI8>(h, first, count, type, static_cast<int8_t *>(values));
    case HV_U8: return ReadRun<uint8_t, ToU8>(h, first, count, type, static_cast<uint8_t *>(values));
    case HV_I16: return ReadRun<int16_t, ToI16>(h, first, count, type, static_cast<int16_t *>(values));
    case HV_U16: return ReadRun<uint16_t, ToU16>(h, first, count, type, static_cast<uint16_t *>(values));
    case HV_I32: return ReadRun<int32_t, ToI32>(h, first, count, type, static_cast<int32_t *>(values));
    case HV_U32: return ReadRun<uint32_t, ToU32>(h, first, count, type, static_cast<uint32_t *>(values));
    case HV_R32: return ReadRun<float, ToR32>(h, first, count, type, static_cast<float *>(values));
    case HV_R64: return ReadRun<double, ToR64>(h, first, count, type, static_cast<double *>(values));
    default: return 0;
    }
}

HVALUE CopyOf(HVALUE h, int depth) noexcept;

// h's contents and quality with every nested value and list item copied too.
bool SnapshotDeep(HVALUE h, Value &out, int depth) noexcept
{
    // A list that contains itself would recurse without end; here the copy fails once the depth
    // passes 64, and the failure is handed up through all the levels.
    if (depth > kMaxDepth) return false;
    try {
        Locked l(h);
        if (!l) return false;
        const Value &v = l.value();
        // Handles last: if a copy throws, out holds no handle it has no reference for.
        out.text = v.text;
        out.raw = v.raw;
        out.texts = v.texts;
        out.items = v.items;
        out.handles = v.handles;
        out.uniform = v.uniform;
        out.type = v.type;
        out.quality = v.quality;
        out.stamp = v.stamp;
        out.s = v.s;
        out.count = v.count;
        // A nested value that can no longer be referenced is left out of the copy as 0 and does
        // not make the copy fail.
        if (out.type == HV_HVAL && !UseRef(out.s.nested)) out.s.nested = 0;
        for (Element &child : out.items) {
            if (child.handle && !UseRef(child.handle)) child.handle = 0;
        }
    } catch (...) {
        out.items.clear();
        out.type = HV_NULL;
        return false;
    }
    // From here on h is unlocked, and out holds references to the original children. Each is
    // exchanged for a copy, so that only one value is locked at a time however deep the nesting
    // goes.
    bool ok = true;
    auto deepen = [&](HVALUE &child) {
        if (!child) return;
        HVALUE original = child;
        // After the first failure no further copies are made, but the remaining originals are
        // still released and their slots set to 0, so that DropContents finds only handles that
        // out owns.
        child = ok ? CopyOf(original, depth + 1) : 0;
        DropRef(original);
        ok = ok && child != 0;
    };
    if (out.type == HV_HVAL) deepen(out.s.nested);
    for (Element &child : out.items) deepen(child.handle);
    if (!ok) {
        DropContents(out);
        out.type = HV_NULL;
    }
    return ok;
}

// Gives an independent value under a new handle, or 0 if any level of the copy failed.
HVALUE CopyOf(HVALUE h, int depth) noexcept
{
    Value v;
    if (!SnapshotDeep(h, v, depth)) return 0;
    return Publish(std::move(v));
}

// Answers 0 for a handle that cannot be locked.
uint8_t TypeOf(HVALUE h)
{
    Locked l(h);
    return l ? l.value().type : 0;
}

} // namespace

namespace {

// Makes h an array of count inline elements that fill(elements) sets, of
// type: in h's own storage when it has that shape already. ownStamp, when
// given, becomes h's own stamp under the same lock.
template <class Fill> int DimFilled(HVALUE h, uint32_t count, uint8_t type, Fill &&fill, const double *ownStamp)
{
    return Guard(0, [&] {
        {
            Locked l(h);
            if (!l) return 0;
            Value &v = l.value();
            // The array has that shape already: its storage takes the values.
            if (v.type == (HV_ARRAY | HV_HVAL) && v.count == count &&
                (!v.handles ||
                 std::none_of(v.items.begin(), v.items.end(), [](const Element &e) { return e.handle != 0; }))) {
                // No element has a handle at this point, which fill depends on because it writes
                // only type, number and stamp.
                fill(v.items.data());
                // The flag may have been set although the scan found no handle; clearing it spares
                // later calls that scan.
                v.handles = false;
                v.uniform = type;
                if (ownStamp) v.stamp = *ownStamp;
                return 1;
            }
        }
        // Built without holding the lock, so h stays usable by others while memory is allocated
        // and filled. h may change in the meantime; it is replaced whatever it holds by then.
        Value fresh;
        fresh.items.resize(count);
        fill(fresh.items.data());
        fresh.uniform = type;
        fresh.count = count;
        fresh.type = HV_ARRAY | HV_HVAL;
        bool ok = false;
        {
            Locked l(h);
            if (l) {
                SwapContents(l.value(), fresh);
                // The stamp is set on h itself after the swap, under the same lock, so no reader
                // sees the new elements with the old stamp.
                if (ownStamp) l.value().stamp = *ownStamp;
                ok = true;
            }
        }
        DropContents(fresh);
        return ok ? 1 : 0;
    });
}

// Registers as they come on the wire, high byte first, straight into the elements.
// One register as it comes on the wire, high byte first, into an element.
template <bool Signed> inline void PutRegister(Element &x, const uint8_t *wire, double stamp)
{
    // Puts the two bytes together independently of the machine's byte order: 0x01 0x02 gives 258,
    // and 0xFF 0xFE gives 65534, which the signed form stores as -2.
    const uint16_t word = static_cast<uint16_t>(wire[0] << 8 | wire[1]);
    x.type = Signed ? HV_I16 : HV_U16;
    if constexpr (Signed)
        x.s.i = static_cast<int16_t>(word);
    else
        x.s.u = word;
    x.stamp = stamp;
}

// Four at a time, by pointer: a quarter of the loop's own work.
template <bool Signed>
void FillRegisters(Element *__restrict e, uint32_t count, const uint8_t *__restrict registers, double stamp)
{
    Element *const end = e + count;
    // With 125 registers this runs 31 times and leaves one for the loop below. The byte pointer
    // moves by 8 for every 4 elements, two bytes for each register.
    for (; end - e >= 4; e += 4, registers += 8) {
        PutRegister<Signed>(e[0], registers, stamp);
        PutRegister<Signed>(e[1], registers + 2, stamp);
        PutRegister<Signed>(e[2], registers + 4, stamp);
        PutRegister<Signed>(e[3], registers + 6, stamp);
    }
    for (; e != end; ++e, registers += 2) PutRegister<Signed>(*e, registers, stamp);
}

} // namespace

extern "C" {

HVALUE hvCreate(void)
{
    return Guard<HVALUE>(0, [] { return Publish(NewValue()); });
}

int hvUse(HVALUE h) { return UseRef(h) ? 1 : 0; }

int hvRelease(HVALUE h) { return DropRef(h) ? 1 : 0; }

HVALUE hvCopyOf(HVALUE h) { return CopyOf(h, 0); }

// src is copied completely before dst is locked, so the two locks are never held together and dst
// may be the same handle as src.
int hvCopyFrom(HVALUE dst, HVALUE src)
{
    Value v;
    if (!SnapshotDeep(src, v, 0)) return 0;
    bool ok = false;
    {
        Locked l(dst);
        if (l) {
            SwapContents(l.value(), v);
            // The swap is followed by explicit assignments because quality and stamp belong to the
            // copy too; v still holds the source's.
            l.value().quality = v.quality;
            l.value().stamp = v.stamp;
            ok = true;
        }
    }
    DropContents(v);
    return ok ? 1 : 0;
}

uint8_t hvGetType(HVALUE h) { return TypeOf(h); }

int hvIsArray(HVALUE h) { return (TypeOf(h) & HV_ARRAY) ? 1 : 0; }

uint32_t hvGetArraySize(HVALUE h)
{
    Locked l(h);
    return l && (l.value().type & HV_ARRAY) ? l.value().count : 0;
}

int hvDim(HVALUE h, uint8_t type, uint32_t count)
{
    return Guard(0, [&] {
        Value fresh;
        if (type == HV_LIST) {
            // A list starts empty and grows through hvAddTail, so a count makes no sense for it.
            if (count != 0) return 0;
        } else {
            uint8_t et = type & 0x7F;
            // The type must carry the array bit and an element type within the known range.
            if (!(type & HV_ARRAY) || et < HV_I8 || et > HV_TIME || count > kMaxCount) return 0;
            // Keeps the allocation when type and count are unchanged, which helps callers that
            // dimension the same array over and over.
            if (ClearInPlace(h, type, count)) return 1;
            if (et == HV_STR)
                fresh.texts.resize(count);
            else if (et == HV_HVAL)
                fresh.items.assign(count, Element{});
            else
                fresh.raw.assign(PackedSize(et) * count, 0);
            fresh.count = count;
        }
        fresh.type = type;
        return Replace(h, fresh) ? 1 : 0;
    });
}

int hvSetToNull(HVALUE h)
{
    Value fresh;
    return Replace(h, fresh) ? 1 : 0;
}

// These getters read the value as a whole: nested values are followed, arrays fail, and the number
// is converted to the type in the function's name.
int hvGetI8(HVALUE h, int8_t *out) { return GetAt<int8_t, ToI8>(h, 0, true, out); }
int hvGetU8(HVALUE h, uint8_t *out) { return GetAt<uint8_t, ToU8>(h, 0, true, out); }
int hvGetI16(HVALUE h, int16_t *out) { return GetAt<int16_t, ToI16>(h, 0, true, out); }
int hvGetU16(HVALUE h, uint16_t *out) { return GetAt<uint16_t, ToU16>(h, 0, true, out); }
int hvGetI32(HVALUE h, int32_t *out) { return GetAt<int32_t, ToI32>(h, 0, true, out); }
int hvGetU32(HVALUE h, uint32_t *out) { return GetAt<uint32_t, ToU32>(h, 0, true, out); }
int hvGetR32(HVALUE h, float *out) { return GetAt<float, ToR32>(h, 0, true, out); }
int hvGetR64(HVALUE h, double *out) { return GetAt<double, ToR64>(h, 0, true, out); }
uint32_t hvGetSTR(HVALUE h, char *buf, uint32_t size) { return GetText(h, 0, true, buf, size); }
int hvGetTIME(HVALUE h, HTIME *out) { return GetAt<HTIME, ToTime>(h, 0, true, out); }

// These setters replace whatever h held, arrays and lists included, with a scalar of the type in
// the name; the earlier type has no influence.
int hvSetI8(HVALUE h, int8_t v) { return SetWhole(h, Signed(HV_I8, v)); }
int hvSetU8(HVALUE h, uint8_t v) { return SetWhole(h, Unsigned(HV_U8, v)); }
int hvSetI16(HVALUE h, int16_t v) { return SetWhole(h, Signed(HV_I16, v)); }
int hvSetU16(HVALUE h, uint16_t v) { return SetWhole(h, Unsigned(HV_U16, v)); }
int hvSetI32(HVALUE h, int32_t v) { return SetWhole(h, Signed(HV_I32, v)); }
int hvSetU32(HVALUE h, uint32_t v) { return SetWhole(h, Unsigned(HV_U32, v)); }
int hvSetR32(HVALUE h, float v) { return SetWhole(h, Real(HV_R32, v)); }
int hvSetR64(HVALUE h, double v) { return SetWhole(h, Real(HV_R64, v)); }
int hvSetSTR(HVALUE h, const char *v) { return v ? SetWhole(h, Text(v)) : 0; }
int hvSetTIME(HVALUE h, const HTIME *v) { return v ? SetWhole(h, Time(*v)) : 0; }

int hvSetHVALUE(HVALUE h, HVALUE nested)
{
    // h gets its own deep copy, so later changes to nested do not show in h, and passing h itself
    // does not create a cycle.
    HVALUE copy = CopyOf(nested, 0);
    if (!copy) return 0;
    Value fresh;
    fresh.type = HV_HVAL;
    fresh.s.nested = copy;
    return Replace(h, fresh) ? 1 : 0;
}

// Here the index counts: an array gives its element i, and a value that is not an array answers
// for index 0 only.
int hvGetAtI8(HVALUE h, uint32_t i, int8_t *out) { return GetAt<int8_t, ToI8>(h, i, false, out); }
int hvGetAtU8(HVALUE h, uint32_t i, uint8_t *out) { return GetAt<uint8_t, ToU8>(h, i, false, out); }
int hvGetAtI16(HVALUE h, uint32_t i, int16_t *out) { return GetAt<int16_t, ToI16>(h, i, false, out); }
int hvGetAtU16(HVALUE h, uint32_t i, uint16_t *out) { return GetAt<uint16_t, ToU16>(h, i, false, out); }
int hvGetAtI32(HVALUE h, uint32_t i, int32_t *out) { return GetAt<int32_t, ToI32>(h, i, false, out); }
int hvGetAtU32(HVALUE h, uint32_t i, uint32_t *out) { return GetAt<uint32_t, ToU32>(h, i, false, out); }
int hvGetAtR32(HVALUE h, uint32_t i, float *out) { return GetAt<float, ToR32>(h, i, false, out); }
int hvGetAtR64(HVALUE h, uint32_t i, double *out) { return GetAt<double, ToR64>(h, i, false, out); }
uint32_t hvGetAtSTR(HVALUE h, uint32_t i, char *buf, uint32_t size) { return GetText(h, i, false, buf, size); }
int hvGetAtTIME(HVALUE h, uint32_t i, HTIME *out) { return GetAt<HTIME, ToTime>(h, i, false, out); }

// On success the caller receives a reference and has to release it. For an HVAL array or a nested
// value the handle is the stored one, so writing through it changes h; for a typed array or a
// plain scalar it is a separate copy.
int hvGetAtHVALUE(HVALUE h, uint32_t i, HVALUE *out)
{
    if (!out) return 0;
    return Guard(0, [&] {
        Value fresh;
        {
            Locked l(h);
            if (!l) return 0;
            Value &v = l.value();
            if (!(v.type & HV_ARRAY)) {
                if (i != 0) return 0;
                if (v.type != HV_HVAL) {
                    // CopyOf locks h itself, so this lock has to be given up first.
                    l.Unlock();
                    HVALUE copy = CopyOf(h, 0);
                    if (!copy) return 0;
                    *out = copy;
                    return 1;
                }
                if (!UseRef(v.s.nested)) return 0;
                *out = v.s.nested;
                return 1;
            }
            if (i >= v.count) return 0;
            if ((v.type & 0x7F) == HV_HVAL) {
                // The element gets its own value now, so the caller can fill it in place.
                Element &e = v.items[i];
                if (!e.handle) {
                    Value fresh;
                    // An element that was never set gets a null value stamped with the current
                    // time; one with a number takes that number along into its new value.
                    if (e.type == HV_NULL)
                        fresh = NewValue();
                    else
                        InlineValue(e, fresh);
                    HVALUE made = Publish(std::move(fresh));
                    if (!made) return 0;
                    e.handle = made;
                    e.type = HV_NULL;
                    v.handles = true;
                    // The element has a handle and no inline number any more, so the promise of
                    // one common type ends here.
                    v.uniform = 0;
                }
                if (!UseRef(e.handle)) return 0;
                *out = e.handle;
                return 1;
            }
            Scalar s;
            HVALUE nested = 0;
            ReadElement(v, i, s, nested);
            Value none;
            AssignScalar(fresh, s, none);
            // Packed elements have no quality or stamp of their own and take the array's.
            fresh.quality = v.quality;
            fresh.stamp = v.stamp;
        }
        HVALUE made = Publish(std::move(fresh));
        if (!made) return 0;
        *out = made;
        return 1;
    });
}

// For an element with its own value this is the type of that value; for a typed array it is the
// element type without the array bit.
uint8_t hvGetAtType(HVALUE h, uint32_t i)
{
    HVALUE element = 0;
    {
        Locked l(h);
        if (!l) return 0;
        const Value &v = l.value();
        if (!(v.type & HV_ARRAY)) return i == 0 ? v.type : 0;
        if (i >= v.count) return 0;
        if ((v.type & 0x7F) != HV_HVAL) return v.type & 0x7F;
        element = v.items[i].handle;
        if (!element) return v.items[i].type;
        // Keeps the element alive while its type is read under its own lock, after the array's
        // lock is gone.
        if (!UseRef(element)) return 0;
    }
    uint8_t type = TypeOf(element);
    DropRef(element);
    return type;
}

// In a typed array the number is converted to the array's element type; in an HVAL array the
// element takes the type in the function's name.
int hvSetAtI8(HVALUE h, uint32_t i, int8_t v) { return SetAt(h, i, Signed(HV_I8, v)); }
int hvSetAtU8(HVALUE h, uint32_t i, uint8_t v) { return SetAt(h, i, Unsigned(HV_U8, v)); }
int hvSetAtI16(HVALUE h, uint32_t i, int16_t v) { return SetAt(h, i, Signed(HV_I16, v)); }
int hvSetAtU16(HVALUE h, uint32_t i, uint16_t v) { return SetAt(h, i, Unsigned(HV_U16, v)); }
int hvSetAtI32(HVALUE h, uint32_t i, int32_t v) { return SetAt(h, i, Signed(HV_I32, v)); }
int hvSetAtU32(HVALUE h, uint32_t i, uint32_t v) { return SetAt(h, i, Unsigned(HV_U32, v)); }
int hvSetAtR32(HVALUE h, uint32_t i, float v) { return SetAt(h, i, Real(HV_R32, v)); }
int hvSetAtR64(HVALUE h, uint32_t i, double v) { return SetAt(h, i, Real(HV_R64, v)); }
int hvSetAtSTR(HVALUE h, uint32_t i, const char *v) { return v ? SetAt(h, i, Text(v)) : 0; }
int hvSetAtTIME(HVALUE h, uint32_t i, const HTIME *v) { return v ? SetAt(h, i, Time(*v)) : 0; }

int hvSetAtHVALUE(HVALUE h, uint32_t i, HVALUE v)
{
    uint8_t type = TypeOf(h);
    if (!(type & HV_ARRAY)) return type && i == 0 ? hvSetHVALUE(h, v) : 0;
    return Guard(0, [&] {
        if ((type & 0x7F) == HV_HVAL) {
            // The copy is made before h is locked. The type read above may be out of date by then,
            // which is why type and index are checked again under the lock.
            HVALUE copy = CopyOf(v, 0);
            if (!copy) return 0;
            HVALUE old = 0;
            bool ok = false;
            {
                Locked l(h);
                if (l && l.value().type == type && i < l.value().count) {
                    Element &e = l.value().items[i];
                    old = e.handle;
                    e.handle = copy;
                    e.type = HV_NULL;
                    l.value().handles = true;
                    l.value().uniform = 0;
                    ok = true;
                }
            }
            // Exactly one handle is left over: the replaced one on success, the unused copy on
            // failure. It is dropped after the lock is released.
            DropRef(ok ? old : copy);
            return ok ? 1 : 0;
        }
        // A typed array takes v's value converted to its element type.
        std::string text;
        Scalar s;
        if (!ReadWith(v, 0, true, 0, [&](const Scalar &x) {
                s = x;
                if (x.type == HV_STR) text.assign(x.text, x.length);
                return 1;
            }))
            return 0;
        if (s.type == HV_STR) {
            s.text = text.data();
            s.length = text.size();
        }
        Locked l(h);
        return l && l.value().type == type && StoreElement(l.value(), i, s) ? 1 : 0;
    });
}

uint32_t hvSetAtRange(HVALUE h, uint32_t first, uint32_t count, uint8_t type, const void *values)
{
    return hvSetAtRangeAt(h, first, count, type, values, -1.0);
}

uint32_t hvSetAtRangeAt(HVALUE h, uint32_t first, uint32_t count, uint8_t type, const void *values, double stamp)
{
    if (!values) return 0;
    // Keeps first + done within 32 bits, so that indexes do not wrap round to the array's start:
    // with first = 4294967290 the room is 6 elements. For first = 0 it is 2^32, more than any
    // count.
    const uint64_t room = (uint64_t{1} << 32) - first;
    if (count > room) count = static_cast<uint32_t>(room);
    return Guard(0u, [&] {
        // Any negative stamp is reduced to the one marker that stands for reading the clock when
        // needed.
        double now = stamp >= 0.0 ? stamp : -1.0;
        // Stores the longest bulk run it can; the loop below starts at the first element that did
        // not fit it.
        uint32_t done = StoreInlineRun(h, first, count, type, values, now);
        Scalar s;
        while (done < count && RangeValue(type, values, done, s)) {
            {
                Locked l(h);
                if (!l) break;
                // Stores as many elements as possible under one lock and ends at the first that
                // needs the general path, at the end of the range or at a null text.
                while (StoreLocked(l.value(), first + done, s, now) && ++done < count &&
                       RangeValue(type, values, done, s)) {
                }
            }
            // The inner loop can also end because the next text is null. s then still holds the
            // previous text, so the text is tested again here to avoid storing the old one at this
            // index.
            if (done == count || (type == HV_STR && !RangeValue(type, values, done, s))) break;
            // Runs without the lock, since SetAt takes it itself. If this fails too, the range
            // ends and the count so far is returned.
            if (!SetAt(h, first + done, s, now)) break;
            ++done;
        }
        return done;
    });
}

// Makes h an HVAL array of inline numbers, all with the given stamp, which is stored as it is: a
// negative one does not mean the current time here. A null values is accepted only with a count of
// 0.
int hvDimFrom(HVALUE h, uint32_t count, uint8_t type, const void *values, double stamp)
{
    if ((!values && count) || count > kMaxCount || type < HV_I8 || type > HV_R64) return 0;
    return DimFilled(
        h, count, type, [&](Element *e) { FillInline(e, count, type, values, stamp); }, nullptr);
}

// registers must hold two bytes for each of the count elements. Unlike hvDimFrom, it also sets h's
// own stamp to the given one.
int hvDimFromRegisters(HVALUE h, uint32_t count, uint8_t type, const uint8_t *registers, double stamp)
{
    if ((!registers && count) || count > kMaxCount || (type != HV_U16 && type != HV_I16)) return 0;
    if (type == HV_I16)
        return DimFilled(
            h, count, type, [&](Element *e) { FillRegisters<true>(e, count, registers, stamp); }, &stamp);
    return DimFilled(
        h, count, type, [&](Element *e) { FillRegisters<false>(e, count, registers, stamp); }, &stamp);
}

int hvDimFromWords(HVALUE h, HVALUE source, uint32_t count, uint8_t type)
{
    if ((type != HV_U16 && type != HV_I16) || count == 0 || count > kWordsAtOnce || h == source) return 0;
    // Both locks at once, taken in the order of their slots, so that the
    // elements go over in one copy; no other call holds two. -1: h has
    // another shape and gets a fresh array.
    int done;
    // With a fixed order, two threads that copy between the same pair in opposite directions
    // cannot each hold one lock while waiting for the other's.
    if ((source & kIndexMask) < (h & kIndexMask)) {
        Locked from(source);
        if (!from) return 0;
        Locked to(h);
        done = to ? CopyWordsInPlace(to.value(), from.value(), count, type) : 0;
    } else {
        Locked to(h);
        if (!to) return 0;
        Locked from(source);
        done = from ? CopyWordsInPlace(to.value(), from.value(), count, type) : 0;
    }
    // 1 means copied and 0 means that a handle was dead or the source unsuitable; only -1 goes on
    // to build a new array.
    if (done >= 0) return done;
    return Guard(0, [&] {
        Value fresh;
        fresh.items.resize(count);
        {
            Locked from(source);
            // The source is locked and checked anew, as it may have changed since the first
            // attempt. Its lock is released before Replace locks h.
            if (!from || !CopyWords(fresh.items.data(), from.value(), count, type)) return 0;
        }
        fresh.uniform = type;
        fresh.count = count;
        fresh.type = HV_ARRAY | HV_HVAL;
        return Replace(h, fresh) ? 1 : 0;
    });
}

double hvGetAtTimeStampDouble(HVALUE h, uint32_t i)
{
    HVALUE element = 0;
    {
        Locked l(h);
        if (!l) return 0.0;
        const Value &v = l.value();
        // A typed array answers its own stamp for each index within its range, and a value that is
        // not an array answers its own stamp whatever the index.
        if (v.type != (HV_ARRAY | HV_HVAL)) return (v.type & HV_ARRAY) ? (i < v.count ? v.stamp : 0.0) : v.stamp;
        if (i >= v.count) return 0.0;
        element = v.items[i].handle;
        if (!element) return v.items[i].stamp;
        if (!UseRef(element)) return 0.0;
    }
    // The element's own value is read after the array's lock is released; the reference taken
    // above keeps it alive until then.
    const double stamp = hvGetTimeStampDouble(element);
    DropRef(element);
    return stamp;
}

uint32_t hvGetAtRange(HVALUE h, uint32_t first, uint32_t count, uint8_t type, void *values)
{
    if (!values) return 0;
    // The same limit as in hvSetAtRangeAt, so that first + done cannot wrap in ReadRun.
    const uint64_t room = (uint64_t{1} << 32) - first;
    if (count > room) count = static_cast<uint32_t>(room);
    return Guard(0u, [&] { return GetRange(h, first, count, type, values); });
}

// The list shares the item instead of copying it, so later changes to the item show in the list.
// The list's reference is taken first and given back if the handle is not a list or the element
// cannot be added.
int hvAddTail(HVALUE list, HVALUE item)
{
    if (!UseRef(item)) return 0;
    bool ok = Guard(false, [&] {
        Locked l(list);
        if (!l || l.value().type != HV_LIST) return false;
        Element e;
        e.handle = item;
        l.value().items.push_back(e);
        l.value().handles = true;
        return true;
    });
    if (!ok) DropRef(item);
    return ok ? 1 : 0;
}

uint32_t hvGetListCount(HVALUE list)
{
    Locked l(list);
    return l && l.value().type == HV_LIST ? static_cast<uint32_t>(l.value().items.size()) : 0;
}

// Starts a walk. The position holds the index of the next item, and 0 marks the end. The handle
// returned is the list's own: no reference is added for the caller.
HVALUE hvGetHead(HVALUE list, HVPOS *pos)
{
    if (!pos) return 0;
    *pos = 0;
    Locked l(list);
    if (!l || l.value().type != HV_LIST || l.value().items.empty()) return 0;
    *pos = 1;
    return l.value().items[0].handle;
}

HVALUE hvGetNext(HVALUE list, HVPOS *pos)
{
    if (!pos) return 0;
    // Position 0 is set first, so each failing exit leaves the walk ended. In a list of three, the
    // head leaves 1, the next two calls leave 2 and 3, and the call after that returns 0.
    HVPOS next = *pos;
    *pos = 0;
    Locked l(list);
    if (!l || l.value().type != HV_LIST || next == 0 || next >= l.value().items.size()) return 0;
    *pos = next + 1;
    return l.value().items[next].handle;
}

// Sets the quality of the value itself and leaves nested values and elements with handles of their
// own as they are.
int hvSetQuality(HVALUE h, uint8_t q)
{
    Locked l(h);
    if (!l) return 0;
    l.value().quality = q;
    return 1;
}

uint8_t hvGetQuality(HVALUE h)
{
    Locked l(h);
    return l ? l.value().quality : 0;
}

int hvSetTimeStampDouble(HVALUE h, double t)
{
    Locked l(h);
    if (!l) return 0;
    l.value().stamp = t;
    return 1;
}

// 0.0 also stands for a handle that cannot be locked, so it does not prove that the stamp was set
// to zero.
double hvGetTimeStampDouble(HVALUE h)
{
    Locked l(h);
    return l ? l.value().stamp : 0.0;
}

uint32_t hvLiveCount(void) { return LiveCount(); }

} // extern "C"
