/*
 * Collects the bytes a link receives by listening on the driver log's sink, and prints a decoded
 * value beside the hex of its registers. OnLine turns RX lines into bytes in m_received, DataBytes
 * cuts those into data fields, and PrintValueWithHex formats both. Without Clear between two
 * calls, the second print also shows the first call's answers.
 */
#include "AnswerBytes.h"

#include <cstdio>
#include <cstring>

#include "ValueFormat.h"
#include "tessel.h"

AnswerCapture::AnswerCapture() { LogSetSink(&AnswerCapture::OnLine, this); }

AnswerCapture::~AnswerCapture() { LogSetSink(nullptr, nullptr); }

void AnswerCapture::OnLine(void *self, const char *line)
{
    if (std::strncmp(line, "RX: ", 4) == 0)
        AppendFrameText(line + 4, LogGetMode() == 2, static_cast<AnswerCapture *>(self)->m_received);
}

void AnswerCapture::Clear()
{
    LogSetSink(nullptr, nullptr); // takes the log's lock: no line is being added
    m_received.clear();
    LogSetSink(&AnswerCapture::OnLine, this);
}

std::vector<uint8_t> AnswerCapture::DataBytes(HostContext &ctx, bool &bits) const
{
    int framing = CConfigData(ctx.settings).GetInt(u"VarnelModbus.ModbusMode", 0);
    // Detached while m_received is parsed, so OnLine cannot grow the vector under the reader;
    // lines logged meanwhile are not captured.
    LogSetSink(nullptr, nullptr);
    std::vector<uint8_t> data = ReadAnswerData(m_received, framing, bits);
    LogSetSink(&AnswerCapture::OnLine, const_cast<AnswerCapture *>(this));
    return data;
}

void PrintValueWithHex(HostContext &ctx, HVALUE value, bool unwrap, const AnswerCapture &capture)
{
    bool bits = false;
    std::vector<uint8_t> data = capture.DataBytes(ctx, bits);
    std::vector<std::string> words = HexWords(data, bits);
    if (ctx.format == OutputFormat::Json) {
        Json line{{"ok", true}};
        line.update(ValueJson(value, unwrap));
        line["hex"] = words;
        std::printf("%s\n", JsonText(line).c_str());
    } else {
        std::printf("%s  hex: %s\n", ValueTextForm(value, unwrap, ctx.driverLogForm).c_str(), JoinWords(words).c_str());
    }
}
