/*
 * Converts between SpbPayload values and protobuf bytes through nanopb, whose callbacks carry the
 * parts of variable length: the metric list, and each metric's name and text. Encoding goes
 * through the message once to measure it and again to fill a string of that size, so the encode
 * callbacks must give the same bytes each time. Decoding walks the input and appends each metric
 * as it comes. WithSeq works on finished bytes and adds one field without parsing them. The
 * callbacks hold plain pointers into the caller's objects, which must stay alive and unchanged
 * during the call.
 */
#include "SparkplugPayload.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include "sparkplug_b.pb.h"

namespace {

using PbPayload = org_eclipse_tahu_protobuf_Payload;
using PbMetric = org_eclipse_tahu_protobuf_Payload_Metric;

// A nanopb field callback writes its own tag; pb_encode_string then puts the length before the
// bytes, so text may hold zero bytes.
bool EncodeText(pb_ostream_t *stream, const pb_field_t *field, void *const *arg)
{
    const std::string &text = *static_cast<const std::string *>(*arg);
    return pb_encode_tag_for_field(stream, field) &&
           pb_encode_string(stream, reinterpret_cast<const pb_byte_t *>(text.data()), text.size());
}

// The field is repeated, so the tag is written again before every metric; an empty vector writes
// nothing and still succeeds.
bool EncodeMetrics(pb_ostream_t *stream, const pb_field_t *field, void *const *arg)
{
    const std::vector<SpbMetric> &metrics = *static_cast<const std::vector<SpbMetric> *>(*arg);
    for (const SpbMetric &m : metrics) {
        PbMetric pb = org_eclipse_tahu_protobuf_Payload_Metric_init_zero;
        // nanopb skips a callback field whose function is null, so no name is sent without
        // hasName, while an empty name with hasName goes out with length 0.
        if (m.hasName) {
            pb.name.funcs.encode = EncodeText;
            pb.name.arg = const_cast<std::string *>(&m.name);
        }
        pb.has_alias = m.hasAlias;
        pb.alias = m.alias;
        pb.has_timestamp = m.timestamp != 0;
        pb.timestamp = m.timestamp;
        pb.has_datatype = m.hasDatatype;
        pb.datatype = m.datatype;
        pb.has_is_null = m.isNull;
        pb.is_null = m.isNull;
        switch (m.kind) {
        case SpbMetric::Value::None: break;
        case SpbMetric::Value::Int:
            pb.has_int_value = true;
            // Only the low 32 bits are kept: -2 sign-extended to 64 bits goes out as 4294967294,
            // the same as 0xFFFFFFFE.
            pb.int_value = static_cast<uint32_t>(m.integer);
            break;
        case SpbMetric::Value::Long:
            pb.has_long_value = true;
            pb.long_value = m.integer;
            break;
        case SpbMetric::Value::Float:
            pb.has_float_value = true;
            pb.float_value = static_cast<float>(m.real);
            break;
        case SpbMetric::Value::Double:
            pb.has_double_value = true;
            pb.double_value = m.real;
            break;
        case SpbMetric::Value::Boolean:
            pb.has_boolean_value = true;
            pb.boolean_value = m.boolean;
            break;
        case SpbMetric::Value::String:
            pb.string_value.funcs.encode = EncodeText;
            pb.string_value.arg = const_cast<std::string *>(&m.text);
            break;
        }
        if (!pb_encode_tag_for_field(stream, field) ||
            !pb_encode_submessage(stream, org_eclipse_tahu_protobuf_Payload_Metric_fields, &pb))
            return false;
    }
    return true;
}

// Called for each metric with a stream that ends where that metric ends. Fields may come in any
// order, so the value kind is chosen only after the whole metric is read.
bool DecodeMetric(pb_istream_t *stream, const pb_field_t *, void **arg)
{
    std::vector<SpbMetric> &metrics = *static_cast<std::vector<SpbMetric> *>(*arg);
    SpbMetric m;
    PbMetric pb = org_eclipse_tahu_protobuf_Payload_Metric_init_zero;
    std::string text;
    // A callback field has no has_ flag; this one tells an empty string value from none at all.
    bool textSeen = false;
    struct TextArg {
        std::string *text;
        bool *seen;
    } textArg{&text, &textSeen};
    pb.string_value.funcs.decode = [](pb_istream_t *s, const pb_field_t *, void **a) {
        TextArg &t = *static_cast<TextArg *>(*a);
        *t.seen = true;
        // bytes_left is the length of this string alone, as nanopb limits the stream to the field.
        t.text->resize(s->bytes_left);
        return pb_read(s, reinterpret_cast<pb_byte_t *>(t.text->data()), t.text->size());
    };
    pb.string_value.arg = &textArg;
    // A name seen is a name given, even an empty one.
    struct NameArg {
        std::string *name;
        bool *seen;
    } nameArg{&m.name, &m.hasName};
    pb.name.funcs.decode = [](pb_istream_t *s, const pb_field_t *, void **a) {
        NameArg &n = *static_cast<NameArg *>(*a);
        *n.seen = true;
        n.name->resize(s->bytes_left);
        return pb_read(s, reinterpret_cast<pb_byte_t *>(n.name->data()), n.name->size());
    };
    pb.name.arg = &nameArg;
    // On failure this metric is not appended, and the false ends the outer decode too.
    if (!pb_decode(stream, org_eclipse_tahu_protobuf_Payload_Metric_fields, &pb)) return false;
    m.hasAlias = pb.has_alias;
    m.alias = pb.alias;
    m.timestamp = pb.has_timestamp ? pb.timestamp : 0;
    m.hasDatatype = pb.has_datatype;
    m.datatype = pb.datatype;
    m.isNull = pb.has_is_null && pb.is_null;
    // The first value present in this order decides the kind. An Int is widened without its sign:
    // 0xFFFFFFFE becomes 4294967294, and only datatype tells whether it means -2.
    if (pb.has_int_value) {
        m.kind = SpbMetric::Value::Int;
        m.integer = pb.int_value;
    } else if (pb.has_long_value) {
        m.kind = SpbMetric::Value::Long;
        m.integer = pb.long_value;
    } else if (pb.has_float_value) {
        m.kind = SpbMetric::Value::Float;
        m.real = pb.float_value;
    } else if (pb.has_double_value) {
        m.kind = SpbMetric::Value::Double;
        m.real = pb.double_value;
    } else if (pb.has_boolean_value) {
        m.kind = SpbMetric::Value::Boolean;
        m.boolean = pb.boolean_value;
    } else if (textSeen) {
        m.kind = SpbMetric::Value::String;
        m.text = std::move(text);
    }
    metrics.push_back(std::move(m));
    return true;
}

} // namespace

bool EncodeSparkplug(const SpbPayload &p, std::string &out)
{
    PbPayload pb = org_eclipse_tahu_protobuf_Payload_init_zero;
    pb.has_timestamp = p.timestamp != 0;
    pb.timestamp = p.timestamp;
    pb.has_seq = p.hasSeq;
    pb.seq = p.seq;
    pb.metrics.funcs.encode = EncodeMetrics;
    pb.metrics.arg = const_cast<std::vector<SpbMetric> *>(&p.metrics);
    size_t size = 0;
    // This pass only counts bytes, running the callbacks without storing anything, so that out can
    // be sized exactly.
    if (!pb_get_encoded_size(&size, org_eclipse_tahu_protobuf_Payload_fields, &pb)) return false;
    out.resize(size);
    pb_ostream_t stream = pb_ostream_from_buffer(reinterpret_cast<pb_byte_t *>(out.data()), size);
    return pb_encode(&stream, org_eclipse_tahu_protobuf_Payload_fields, &pb);
}

bool DecodeSparkplug(const std::string &bytes, SpbPayload &p, std::string &error)
{
    // Drops whatever p held. After a failed decode p may still hold the metrics read before the
    // error.
    p = SpbPayload{};
    PbPayload pb = org_eclipse_tahu_protobuf_Payload_init_zero;
    pb.metrics.funcs.decode = DecodeMetric;
    pb.metrics.arg = &p.metrics;
    pb_istream_t stream = pb_istream_from_buffer(reinterpret_cast<const pb_byte_t *>(bytes.data()), bytes.size());
    if (!pb_decode(&stream, org_eclipse_tahu_protobuf_Payload_fields, &pb)) {
        error = std::string("not a Sparkplug B payload: ") + PB_GET_ERROR(&stream);
        return false;
    }
    p.timestamp = pb.has_timestamp ? pb.timestamp : 0;
    p.hasSeq = pb.has_seq;
    p.seq = pb.seq;
    return true;
}

// Protobuf parsers take the last value of a singular field, so a seq already in bytes is
// overridden by this one. For seq 200 the bytes added are 0x18, 0xC8, 0x01.
std::string WithSeq(const std::string &bytes, uint64_t seq)
{
    std::string out = bytes;
    out.push_back(static_cast<char>(3 << 3)); // field 3, varint
    // Seven bits at a time, lowest first, with the top bit set while more follow. The test comes
    // last so that seq 0 still writes its one zero byte.
    do {
        uint8_t b = seq & 0x7F;
        seq >>= 7;
        out.push_back(static_cast<char>(seq ? b | 0x80 : b));
    } while (seq);
    return out;
}
