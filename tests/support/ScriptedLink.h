// An in-memory physical layer for tests: records every frame sent and plays
// back scripted answers, silence and failures.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tessel.h"

using Bytes = std::vector<uint8_t>;

// Shared by the test and every link created from it. Constructing it plugs it
// in under an "IO.Type" name; IOCreateIOInterface2 then makes links that use
// it. It must outlive its links.
class ScriptedPlant {
public:
    explicit ScriptedPlant(const char16_t *type = u"Scripted");
    ~ScriptedPlant(); // unregisters

    // One entry per expected exchange. An answer's bytes are what the slave
    // sends; fewer bytes than the receiver asks for end in a time-out
    // (GetBytes fails with E_FAIL). An answer may also fail the Transfer.
    void QueueAnswer(const Bytes &bytes);
    void QueueSilence();                         // nothing arrives
    void QueueTransferFailure(HRESULT32 status); // Transfer fails before sending
    // Answers every request for which no answer is queued; an empty result
    // means silence.
    std::function<Bytes(const Bytes &request)> responder;

    // Link state: the first `connectingPolls` GetLinkState calls answer
    // 0x0004E00F, later ones S_OK with `linkState`.
    int connectingPolls = 0;
    uint32_t linkState = IO_LINK_CONNECTED;
    HRESULT32 createStatus = S_OK; // what IOCreateIOInterface2 answers (negative: no link made)

    // What happened.
    std::vector<Bytes> sent; // every frame sent, in order
    int transfers = 0;
    int linkStatePolls = 0;
    int closes = 0;
    int liveLinks = 0; // links created and not yet destroyed
    IIOHost *lastHost = nullptr;

    // Special tags of the physical layer: what ReadTag/WriteTag answer.
    HRESULT32 tagStatus = S_OK;
    std::vector<std::pair<int, int>> tagCalls; // (n3, n4)

    std::mutex mutex;

    // Internal: used by the links.
    struct Pending {
        enum Kind { Answer, Silence, Failure } kind;
        Bytes bytes;
        HRESULT32 status;
    };
    std::deque<Pending> script;

private:
    std::u16string m_type;
};

std::string HexOf(const Bytes &b);       // "01 03 00 00"
Bytes FromHex(const std::string &hex);   // accepts "01 03 0000"
Bytes FromText(const std::string &text); // bytes of a text (ASCII frames)
