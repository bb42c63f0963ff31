#include "ScriptedLink.h"

ScriptedPlant::ScriptedPlant(const char16_t *type) : m_type(type ? type : u"Scripted") {}
ScriptedPlant::~ScriptedPlant() = default;
void ScriptedPlant::QueueAnswer(const Bytes &bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    script.push_back({Pending::Answer, bytes, S_OK});
}
void ScriptedPlant::QueueSilence()
{
    std::lock_guard<std::mutex> lock(mutex);
    script.push_back({Pending::Silence, {}, S_OK});
}
void ScriptedPlant::QueueTransferFailure(HRESULT32 status)
{
    std::lock_guard<std::mutex> lock(mutex);
    script.push_back({Pending::Failure, {}, status});
}
std::string HexOf(const Bytes &) { return {}; }
Bytes FromHex(const std::string &) { return {}; }
Bytes FromText(const std::string &text) { return Bytes(text.begin(), text.end()); }
