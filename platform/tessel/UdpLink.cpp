// Modbus over connected UDP: one datagram per frame, to the main or the
// backup address. A refused datagram (the slave's port unreachable) fails
// that exchange only; an empty datagram ends nothing.
#include <cerrno>

#include "ClientLink.h"
#include "EthernetLinks.h"

namespace {

class CUdpLink final : public CClientLink {
public:
    using CClientLink::CClientLink;

protected:
    int SocketType() const override { return SOCK_DGRAM; }
    bool IsTransientError(int err) const override { return CLinkBase::IsTransientError(err) || err == ECONNREFUSED; }
    bool EmptyReadEndsLink() const override { return false; }
};

} // namespace

HRESULT32 CreateUdpLink(CConfigData &config, IIOHost *host, IIOInterface **out)
{
    return CreateLink<CUdpLink>(config, host, out);
}
