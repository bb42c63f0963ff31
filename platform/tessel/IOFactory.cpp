/*
 * Creates the interface that "IO.Type" names. IOCreateIOInterface2 searches the registered
 * factories first, so a registration can take the place of a built-in type such as "Serial", and
 * then tries the built-in names. Ethernet goes on to CreateEthernetInterface, which picks a link
 * by transport and accept mode. The registrations sit in one table behind a mutex and must be made
 * before the interface that needs them is created.
 */
#include <mutex>

#include "EthernetLinks.h"
#include "PhysicalLayers.h"
#include "tessel.h"

namespace {

struct Registration {
    std::u16string type;
    IOInterfaceFactory factory;
    void *context;
};

struct Registry {
    std::mutex mutex;
    std::vector<Registration> entries;
};

// Built on the first call, so a factory can be registered from another file's static initialiser,
// whatever order those run in.
Registry &Factories()
{
    static Registry registry;
    return registry;
}

} // namespace

void IORegisterInterfaceFactory(const char16_t *type, IOInterfaceFactory factory, void *context)
{
    if (!type) return;
    Registry &r = Factories();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
        // Type names are unique regardless of case: a second registration replaces the first, and
        // a null factory removes it. Removing an unknown type does nothing.
        if (IOCompareNoCase(it->type, type) == 0) {
            if (factory) {
                it->factory = factory;
                it->context = context;
            } else {
                r.entries.erase(it);
            }
            return;
        }
    }
    if (factory) r.entries.push_back({type, factory, context});
}

HRESULT32 CreateEthernetInterface(CConfigData &config, IIOHost *host, IIOInterface **out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    // Exceptions, for instance from string allocation, stop here and become a status for the
    // caller.
    try {
        std::u16string transport;
        config.GetStr(u"IO.Ethernet.Transport", transport, u"TCP");
        const bool tls = IOCompareNoCase(transport, u"TLS") == 0;
        const bool udp = IOCompareNoCase(transport, u"UDP") == 0;
        if (!tls && !udp && !transport.empty() && IOCompareNoCase(transport, u"TCP") != 0) {
            Log(logDriver, u"Ethernet: unknown transport '%hs'", IOToUtf8(transport).c_str());
            return E_INVALIDARG;
        }
        if (config.GetInt(u"IO.Ethernet.AcceptConnection", 0) != 0) {
            // Only a TCP socket can listen for a slave here, so the combination is refused before
            // a link is built.
            if (udp || tls) {
                Log(logDriver, u"Ethernet: accepting a connection needs the TCP transport");
                return E_INVALIDARG;
            }
            return CreateAcceptLink(config, host, out);
        }
        if (tls) return CreateTlsLink(config, host, out);
        if (udp) return CreateUdpLink(config, host, out);
        return CreateTcpClientLink(config, host, out);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT32 IOCreateIOInterface2(CConfigData &config, IIOHost *host, IIOInterface **out)
{
    if (out) *out = nullptr;
    if (!host || !out) {
        Log(logDriver, u"IOCreateIOInterface2 ERROR: null host or output pointer");
        return E_POINTER;
    }
    std::u16string type;
    config.GetStr(u"IO.Type", type);

    // Copied out under the lock, because the entry may be replaced or erased once the lock is
    // released.
    IOInterfaceFactory factory = nullptr;
    void *context = nullptr;
    {
        Registry &r = Factories();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const auto &e : r.entries) {
            if (IOCompareNoCase(e.type, type) == 0) {
                factory = e.factory;
                context = e.context;
                break;
            }
        }
    }
    // Called without the registry lock: a factory may register others.
    if (factory) return factory(context, config, host, out);

    // No type, or "NONE", is a valid choice with a status of its own, which keeps it apart from a
    // misspelt type.
    if (type.empty() || IOCompareNoCase(type, u"NONE") == 0) return IO_E_NOINTERFACE;
    if (IOCompareNoCase(type, u"Serial") == 0) return CreateSerialInterface(config, host, out);
    if (IOCompareNoCase(type, u"Ethernet") == 0) return CreateEthernetInterface(config, host, out);
    if (IOCompareNoCase(type, u"TAPI") == 0 || IOCompareNoCase(type, u"RAS") == 0) {
        Log(logDriver, u"IOCreateIOInterface2 ERROR: physical layer type '%s' is not supported on this platform",
            type.c_str());
        return E_NOTIMPL;
    }
    Log(logDriver, u"IOCreateIOInterface2 ERROR: unknown physical layer type '%s'", type.c_str());
    return E_INVALIDARG;
}
