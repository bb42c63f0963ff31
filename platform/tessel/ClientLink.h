// What the Ethernet links that dial the slave share (TCP, UDP, TLS): the
// main and the backup address, the switch between them and its tags,
// resolving, the reachability check and the connect.
#pragma once

#include <atomic>
#include <netdb.h>
#include <sys/socket.h>

#include "EthernetAddress.h"
#include "LinkBase.h"

class CClientLink : public CLinkBase {
public:
    CClientLink(CConfigData &config, IIOHost *host);

    HRESULT32 Start();

protected:
    HRESULT32 OpenLink(int *fd) override;
    bool OnLinkLost() override;
    HRESULT32 SendFrame(const uint8_t *data, size_t size) override { return WriteAll(data, size); }
    ssize_t WriteSome(const uint8_t *data, size_t size) override { return SendSome(m_fd, data, size); }
    ssize_t ReadSome(uint8_t *buffer, size_t size) override { return recv(m_fd, buffer, size, MSG_DONTWAIT); }
    size_t DropPendingInput() override { return DrainSocket(m_fd); }
    HRESULT32 ReadOwnTag(int16_t n3, uint16_t n4, HVALUE value) override;
    HRESULT32 WriteOwnTag(int16_t n3, uint16_t n4, HVALUE value) override;
    const char *PeerName() const override { return m_addresses.addr[m_selected.load()].name.c_str(); }

    // SOCK_STREAM or SOCK_DGRAM.
    virtual int SocketType() const = 0;
    // A new socket of the link, before its connect.
    virtual void PrepareSocket(int /*fd*/) {}
    // After the connect: false refuses the socket, *err telling why; logs its reason.
    virtual bool CheckConnected(int /*fd*/, const EthernetAddress & /*a*/, int * /*err*/) { return true; }
    // The last step of a connect to address index, within the connect's
    // deadline (TLS: the handshake). A failure logs and reports itself; the
    // caller closes fd.
    virtual HRESULT32 Establish(int /*index*/, int /*fd*/, int64_t /*deadlineNs*/) { return S_OK; }
    // Loads what the link needs once its addresses passed the checks.
    virtual HRESULT32 Load() { return S_OK; }

    const EthernetAddress &Address(int index) const { return m_addresses.addr[index]; }

private:
    void Select(int index);
    HRESULT32 ConnectTo(int index, int *out);
    int Connect(const addrinfo *ai, const EthernetAddress &a, int *err);

    EthernetAddresses m_addresses;
    std::atomic<int> m_selected{0};
    bool m_ping = false;
    uint32_t m_pingTimeoutMs = 1000;
    uint32_t m_pingTries = 1;
};
