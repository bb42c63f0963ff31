/*
 * Keeps a mutex-guarded list of named settings, each holding one reference to a runtime value, and
 * converts it to and from host values. Settings enter one by one through the Put methods, or in
 * bulk as name/value pairs that ReadPair takes apart; both routes end in Impl::Store, which
 * replaces a value of the same name. Copies and exports work on a snapshot taken under the lock,
 * so no two objects' locks are held together there. MaskSecrets replaces secret texts with a
 * placeholder, and RestoreSecrets later puts the host's originals back wherever the placeholder is
 * still found.
 */
#include <mutex>
#include <string.h>
#include <utility>

#include "tessel.h"

namespace {

using Item = std::pair<std::u16string, HVALUE>;

// Reads the text of h itself, or of its array element index when at is set. The getters answer the
// size including the terminator, and 0 on failure, so an empty text gives n = 1 and ok stays true;
// only ok tells it from a failed read.
std::string TextOf(HVALUE h, bool at, uint32_t index, bool &ok)
{
    char local[256];
    uint32_t n = at ? hvGetAtSTR(h, index, local, sizeof local) : hvGetSTR(h, local, sizeof local);
    ok = n != 0;
    if (!ok) return {};
    if (n <= sizeof local) {
        std::string text(local, n - 1);
        explicit_bzero(local, n); // settings texts may be secrets
        return text;
    }
    // The text did not fit, so it is read again into a buffer of the size just reported: 300 bytes
    // of text give n = 301, and the resize below cuts the terminator off again.
    std::string big(n, '\0');
    uint32_t m = at ? hvGetAtSTR(h, index, big.data(), n) : hvGetSTR(h, big.data(), n);
    if (m == 0) {
        ok = false;
        return {};
    }
    // The value may have changed between the two reads: a shorter text ends at m - 1, a longer one
    // is cut to the n - 1 bytes that had room.
    big.resize((m < n ? m : n) - 1);
    return big;
}

// A name/value pair is an array of two HVAL elements whose first holds the name.
// The value is taken by reference, not copied: a settings value is never
// changed in place once made (a change stores a new value), so the settings
// and every configuration read from them share one value of each item.
bool ReadPair(HVALUE pair, std::u16string &name, HVALUE &value)
{
    if (hvGetType(pair) != (HV_ARRAY | HV_HVAL) || hvGetArraySize(pair) != 2) return false;
    if (hvGetAtType(pair, 0) != HV_STR) return false;
    bool ok;
    std::string n = TextOf(pair, true, 0, ok);
    if (!ok || n.empty()) return false;
    HVALUE element = 0;
    // From here the caller owns a reference to the element and must release it or hand it to
    // Store. The earlier returns leave nothing to release, and name and value are untouched unless
    // the answer is true.
    if (!hvGetAtHVALUE(pair, 1, &element) || !element) return false;
    value = element;
    name = IOFromUtf8(n);
    return true;
}

// Tells an array that is itself one pair from an array of pairs: both are HVAL arrays and may have
// two elements, but only the single pair starts with a text.
bool IsPair(HVALUE h)
{
    return hvGetType(h) == (HV_ARRAY | HV_HVAL) && hvGetArraySize(h) == 2 && hvGetAtType(h, 0) == HV_STR;
}

} // namespace

// Each item owns one reference to its value, and no two names are equal when case is ignored.
// Apart from Snapshot, the methods take no lock: the caller holds the mutex.
struct CConfigData::Impl {
    mutable std::mutex mutex;
    std::vector<Item> items;

    ~Impl() { ReleaseAll(); }

    void ReleaseAll()
    {
        for (auto &item : items) hvRelease(item.second);
        items.clear();
    }
    // The key must not be null. The pointer found goes stale as soon as items grows or loses an
    // entry, so it is used only under the same lock.
    Item *Find(const char16_t *key)
    {
        std::u16string_view k(key);
        for (auto &item : items)
            if (IOCompareNoCase(item.first, k) == 0) return &item;
        return nullptr;
    }
    const Item *Find(const char16_t *key) const { return const_cast<Impl *>(this)->Find(key); }
    // Takes over the reference of value.
    void Store(const char16_t *key, HVALUE value)
    {
        // A replaced item keeps its place and the spelling of its first name; only the value
        // changes.
        if (Item *item = Find(key)) {
            hvRelease(item->second);
            item->second = value;
        } else {
            items.emplace_back(key, value);
        }
    }
    // Deep copies of the other's items, taken under its lock.
    static std::vector<Item> Snapshot(const Impl &other)
    {
        // The mutex is not recursive, so the caller must not hold other's. An item whose copy
        // fails is left out, and the caller owns the references in the result.
        std::lock_guard<std::mutex> lock(other.mutex);
        std::vector<Item> copy;
        copy.reserve(other.items.size());
        for (const auto &item : other.items)
            if (HVALUE v = hvCopyOf(item.second)) copy.emplace_back(item.first, v);
        return copy;
    }
};

CConfigData::CConfigData() : m_impl(new Impl) {}

CConfigData::CConfigData(HVALUE settings) : m_impl(new Impl)
{
    if (settings) CopyFromHVALUE(settings);
}

CConfigData::CConfigData(const CConfigData &other) : m_impl(new Impl) { m_impl->items = Impl::Snapshot(*other.m_impl); }

CConfigData &CConfigData::operator=(const CConfigData &other)
{
    if (this == &other) return *this;
    // The snapshot is complete before this object's own lock is taken. Holding both could deadlock
    // two threads that assign a to b and b to a.
    std::vector<Item> copy = Impl::Snapshot(*other.m_impl);
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->ReleaseAll();
    m_impl->items = std::move(copy);
    return *this;
}

CConfigData::~CConfigData() = default;

int32_t CConfigData::GetInt(const char16_t *key, int32_t def) const
{
    if (!key) return def;
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    const Item *item = m_impl->Find(key);
    int32_t v;
    // v is read only once the getter has filled it; a missing item or a refused conversion gives
    // def.
    return item && hvGetI32(item->second, &v) ? v : def;
}

uint32_t CConfigData::GetUInt(const char16_t *key, uint32_t def) const
{
    if (!key) return def;
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    const Item *item = m_impl->Find(key);
    uint32_t v;
    return item && hvGetU32(item->second, &v) ? v : def;
}

// The answer is true only for a stored text. With a null key, a missing item or a failed read, out
// becomes def, or empty without one, and the answer is still false.
bool CConfigData::GetStr(const char16_t *key, std::u16string &out, const char16_t *def) const
{
    bool ok = false;
    if (key) {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        if (const Item *item = m_impl->Find(key)) {
            std::string text = TextOf(item->second, false, 0, ok);
            if (ok) out = IOFromUtf8(text);
            IOWipe(text);
        }
    }
    if (!ok) {
        if (def)
            out = def;
        else
            out.clear();
    }
    return ok;
}

int CConfigData::PutInt(const char16_t *key, int32_t v)
{
    if (!key || !*key) return 0;
    HVALUE h = hvCreate();
    if (!h || !hvSetI32(h, v)) {
        hvRelease(h);
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Store(key, h);
    return 1;
}

int CConfigData::PutUInt(const char16_t *key, uint32_t v)
{
    if (!key || !*key) return 0;
    HVALUE h = hvCreate();
    if (!h || !hvSetU32(h, v)) {
        hvRelease(h);
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Store(key, h);
    return 1;
}

int CConfigData::PutStr(const char16_t *key, const char16_t *v)
{
    if (!key || !*key || !v) return 0;
    HVALUE h = hvCreate();
    std::string text = IOToUtf8(v);
    bool set = h && hvSetSTR(h, text.c_str());
    // Wiped before the outcome is looked at, so the failure path leaves no plain copy either.
    IOWipe(text);
    if (!set) {
        hvRelease(h);
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Store(key, h);
    return 1;
}

int CConfigData::PutHVALUE(const char16_t *key, HVALUE v)
{
    if (!key || !*key || !v) return 0;
    // A copy is stored, so the caller keeps its own reference and later changes to v do not reach
    // the settings.
    HVALUE h = hvCopyOf(v);
    if (!h) return 0;
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Store(key, h);
    return 1;
}

HVALUE CConfigData::GetHVALUE(const char16_t *key) const
{
    if (!key) return 0;
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    const Item *item = m_impl->Find(key);
    // The caller owns the copy and has to release it; 0 means no such item or a failed copy.
    return item ? hvCopyOf(item->second) : 0;
}

int CConfigData::PropertyExists(const char16_t *key) const
{
    if (!key) return 0;
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->Find(key) ? 1 : 0;
}

int CConfigData::RenameProperty(const char16_t *oldKey, const char16_t *newKey)
{
    if (!oldKey || !newKey || !*newKey) return 0;
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    Item *old = m_impl->Find(oldKey);
    if (!old) return 0;
    Item *current = m_impl->Find(newKey);
    // When another item already bears the new name, that one stays with its value and the renamed
    // one goes. A change of case only, such as "port" to "Port", finds the same item twice and
    // just respells it.
    if (current && current != old) {
        hvRelease(old->second);
        m_impl->items.erase(m_impl->items.begin() + (old - m_impl->items.data()));
    } else {
        old->first = newKey;
    }
    return 1;
}

int CConfigData::IsEmpty() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->items.empty() ? 1 : 0;
}

void CConfigData::Clear()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->ReleaseAll();
}

size_t CConfigData::GetCount() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->items.size();
}

std::vector<std::u16string> CConfigData::GetNames() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    std::vector<std::u16string> names;
    names.reserve(m_impl->items.size());
    for (const auto &item : m_impl->items) names.push_back(item.first);
    return names;
}

int CConfigData::CopyFromHVALUE(HVALUE settings)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // The old items go first, so a value refused below leaves the settings empty.
    m_impl->ReleaseAll();
    uint8_t type = hvGetType(settings);
    // A fresh value of the host counts as empty settings.
    if (settings && type == HV_NULL) return 1;
    if (type != HV_LIST) {
        if (LogEnabled(logDriver)) Log(logDriver, u"CConfigData ERROR: settings value of type %u is not a list", type);
        return 0;
    }
    int result = 1;
    HVPOS pos = 0;
    uint32_t index = 0;
    for (HVALUE item = hvGetHead(settings, &pos); item; item = hvGetNext(settings, &pos), ++index) {
        std::u16string name;
        HVALUE value = 0;
        if (!ReadPair(item, name, value)) {
            if (result && LogEnabled(logDriver))
                Log(logDriver, u"CConfigData ERROR: settings item %u is not a name/value pair", index);
            // A bad item makes the answer 0 but does not stop the loop: the good ones are still
            // stored, and only the first bad one is logged. Of items with the same name the last
            // wins.
            result = 0;
            continue;
        }
        m_impl->Store(name.c_str(), value);
    }
    return result;
}

int CConfigData::CopyToHVALUE(HVALUE settings) const
{
    if (!settings) return 0;
    std::vector<Item> copy = Impl::Snapshot(*m_impl);
    int result = hvDim(settings, HV_LIST, 0) ? 1 : 0;
    // The loop runs on after a failure because every copy in the snapshot still has to be
    // released.
    for (auto &entry : copy) {
        if (result) {
            HVALUE pair = hvCreate();
            if (!pair || !hvDim(pair, HV_ARRAY | HV_HVAL, 2) || !hvSetAtSTR(pair, 0, IOToUtf8(entry.first).c_str()) ||
                !hvSetAtHVALUE(pair, 1, entry.second) || !hvAddTail(settings, pair))
                result = 0;
            hvRelease(pair);
        }
        hvRelease(entry.second);
    }
    return result;
}

int CConfigData::PutBulk(HVALUE value, std::u16string &error, std::vector<std::u16string> &names)
{
    error.clear();
    names.clear();
    std::vector<HVALUE> pairs; // borrowed for a list, owned for an array
    bool owned = false;
    uint8_t type = hvGetType(value);
    if (type == HV_LIST) {
        HVPOS pos = 0;
        for (HVALUE item = hvGetHead(value, &pos); item; item = hvGetNext(value, &pos)) pairs.push_back(item);
    } else if (IsPair(value)) {
        // Tested before the general array case, which would otherwise take the name and the value
        // for two separate pairs.
        pairs.push_back(value);
    } else if (type == (HV_ARRAY | HV_HVAL)) {
        owned = true;
        uint32_t count = hvGetArraySize(value);
        for (uint32_t i = 0; i < count; ++i) {
            HVALUE element = 0;
            // An element that cannot be read leaves a 0 in its place, so the index in the error
            // text still matches the array.
            pairs.push_back(hvGetAtHVALUE(value, i, &element) ? element : 0);
        }
    } else {
        error = u"the value is not a list of name/value pairs";
        if (LogEnabled(logDriver))
            Log(logDriver, u"PutBulk ERROR: value of type %u is not a list of name/value pairs", type);
        return 0;
    }

    int result = 1;
    for (size_t i = 0; i < pairs.size(); ++i) {
        std::u16string name;
        HVALUE item = 0;
        if (!ReadPair(pairs[i], name, item)) {
            if (result) {
                error = IOFormatString(u"item %u is not a name/value pair", static_cast<unsigned>(i));
                if (LogEnabled(logDriver)) Log(logDriver, u"PutBulk ERROR: %s", error.c_str());
            }
            result = 0;
            continue;
        }
        {
            // Locked per item, so other threads may see a bulk write half done. Store takes over
            // the reference from ReadPair; names receives only what was stored.
            std::lock_guard<std::mutex> lock(m_impl->mutex);
            m_impl->Store(name.c_str(), item);
        }
        names.push_back(std::move(name));
    }
    if (owned)
        for (HVALUE h : pairs) hvRelease(h);
    return result;
}

void CConfigData::MaskSecrets()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    auto &items = m_impl->items;
    // i moves on only in the body: after an erase the next item has slid into place i and must be
    // looked at too.
    for (size_t i = 0; i < items.size();) {
        auto &item = items[i];
        if (!IOIsSecretParameter(item.first.c_str()) || hvGetType(item.second) != HV_STR) {
            ++i;
            continue;
        }
        bool ok;
        std::string text = TextOf(item.second, false, 0, ok);
        // An empty secret stays empty, which shows that none is set, and one already masked is
        // left alone.
        bool set = !text.empty() && IOFromUtf8(text) != kSecretShown;
        IOWipe(text);
        if (!set) {
            ++i;
            continue;
        }
        // A new value takes the old one's place instead of being written over it, since the host's
        // settings may share that value. If it cannot be made, the item is removed rather than
        // left readable.
        HVALUE shown = hvCreate();
        if (!shown || !hvSetSTR(shown, IOToUtf8(kSecretShown).c_str())) {
            // The value may be the host's own: it is dropped here, not wiped.
            hvRelease(shown);
            hvRelease(item.second);
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        hvRelease(item.second);
        item.second = shown;
        ++i;
    }
}

void CConfigData::RestoreSecrets(HVALUE settings)
{
    if (!settings) return;
    // Built before the lock is taken; the lookups below then lock only this private object's mutex
    // in addition.
    CConfigData host(settings);
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    for (auto &item : m_impl->items) {
        if (!IOIsSecretParameter(item.first.c_str()) || hvGetType(item.second) != HV_STR) continue;
        bool ok;
        std::string text = TextOf(item.second, false, 0, ok);
        // Only the placeholder is replaced, so a secret entered anew since the masking is kept. An
        // item the host's settings lack keeps the placeholder.
        bool masked = IOFromUtf8(text) == kSecretShown;
        if (!masked) continue;
        if (HVALUE original = host.GetHVALUE(item.first.c_str())) {
            hvRelease(item.second);
            item.second = original;
        }
    }
}
