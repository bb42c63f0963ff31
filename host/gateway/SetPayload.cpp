#include "SetPayload.h"

#include "JsonOut.h"

#include <cstdint>

namespace {

// Reads the payload's values as they were sent: nlohmann hands a float's own
// digits to a SAX reader, so 1.50 stays "1.50".
class WriteTexts : public nlohmann::json_sax<Json> {
public:
    explicit WriteTexts(size_t extent) : extent(extent) {}
    std::vector<std::string> texts; // the first extent values
    size_t values = 0;              // all of them
    std::string error;

    bool null() override { return Refuse("null is no value to write"); }
    bool boolean(bool v) override { return Add(v ? "true" : "false"); }
    bool number_integer(number_integer_t v) override { return Add(std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return Add(std::to_string(v)); }
    bool number_float(number_float_t, const string_t &text) override { return Add(text); }
    bool string(string_t &v) override
    {
        // Every later step takes the text as a C string: it would end there.
        if (v.find('\0') != string_t::npos) return Refuse("a string to write holds a NUL character");
        return Add(v);
    }
    bool binary(binary_t &) override { return Refuse("binary values cannot be written"); }
    bool start_object(std::size_t) override { return Refuse("an object is no value to write"); }
    bool key(string_t &) override { return false; }
    bool end_object() override { return false; }
    bool start_array(std::size_t) override { return depth++ == 0 || Refuse("nested arrays cannot be written"); }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
    {
        return Refuse("the payload is not a JSON number, boolean, string or array");
    }

private:
    size_t extent;
    int depth = 0;
    bool Add(const std::string &text)
    {
        if (++values <= extent) texts.push_back(text);
        return true;
    }
    bool Refuse(const std::string &why)
    {
        if (error.empty()) error = why;
        return false;
    }
};

} // namespace

bool SetPayloadTexts(const std::string &payload, size_t extent, std::vector<std::string> &texts, std::string &error)
{
    if (payload.size() > kSetPayloadLimit) {
        error = "payload too large (" + std::to_string(payload.size()) + " bytes; at most " +
                std::to_string(kSetPayloadLimit) + ")";
        return false;
    }
    WriteTexts reader(extent);
    bool parsed = Json::sax_parse(payload, &reader);
    if (!parsed || reader.values == 0) {
        error = !reader.error.empty() ? reader.error : "the payload holds no value to write";
        return false;
    }
    if (reader.values > extent) {
        error = "the payload holds " + std::to_string(reader.values) + " values; the tag takes at most " +
                std::to_string(extent);
        return false;
    }
    texts = std::move(reader.texts);
    return true;
}
