// A Sparkplug B payload as plain values, and its protobuf bytes both ways
// (nanopb, on the schema in proto/sparkplug_b.proto).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Sparkplug B data types (the schema's DataType).
enum class SpbType : uint32_t {
    Unknown = 0,
    Int8 = 1,
    Int16 = 2,
    Int32 = 3,
    Int64 = 4,
    UInt8 = 5,
    UInt16 = 6,
    UInt32 = 7,
    UInt64 = 8,
    Float = 9,
    Double = 10,
    Boolean = 11,
    String = 12,
};

struct SpbMetric {
    // Which of the value fields is set.
    enum class Value { None, Int, Long, Float, Double, Boolean, String };

    std::string name;
    bool hasName = false;
    uint64_t alias = 0;
    bool hasAlias = false;
    uint64_t timestamp = 0; // milliseconds since 1970 (UTC); 0: none
    uint32_t datatype = 0;
    bool hasDatatype = false;
    bool isNull = false;
    Value kind = Value::None;
    uint64_t integer = 0; // Int (32 bits, two's complement for the signed types) and Long
    double real = 0;      // Float and Double
    bool boolean = false;
    std::string text;
};

struct SpbPayload {
    uint64_t timestamp = 0; // 0: none
    bool hasSeq = false;
    uint64_t seq = 0;
    std::vector<SpbMetric> metrics;
};

// The protobuf bytes of p; false only when nanopb fails (it does not on
// these fields).
bool EncodeSparkplug(const SpbPayload &p, std::string &out);
// The payload of bytes; false with the reason when they are no Sparkplug B
// payload.
bool DecodeSparkplug(const std::string &bytes, SpbPayload &p, std::string &error);
// bytes with the seq field added at their end (a field may come in any
// order), so that a payload made outside the publishing lock is numbered in it.
std::string WithSeq(const std::string &bytes, uint64_t seq);
