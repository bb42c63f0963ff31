/*
 * Checks the data type table and the register arithmetic built on it, without a driver or a link.
 * One test compares the table's answers with a fixed list of type numbers, some of them unknown.
 * The other computes quantity and address a second time in floating point, over a grid of types,
 * sizes, indexes and counts, and expects the integer code to agree. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ModbusConvert.h"
#include "ModbusDataTypes.h"
#include "ModbusFunctions.h"
#include "ModbusLayer.h"
#include "ModbusRequest.h"
#include "TagAddress.h"

TEST(DataTypeTable, RowsAnswerForEveryNumber)
{
    struct Row {
        uint32_t type;
        bool known, eightBit, evenCount, bit;
        uint32_t bytesOfSize3; // element bytes when the operation's Size is 3
    };
    // Types 11 and 12 show the operation's size of 3; the other known types keep their own size
    // whatever the operation says. Unknown numbers must answer false and 0 bytes.
    const Row rows[] = {
        {0, true, false, false, true, 2},    {1, true, true, true, false, 1},      {2, true, true, true, false, 1},
        {3, true, true, true, false, 1},     {4, true, false, false, false, 2},    {5, true, false, false, false, 4},
        {6, true, false, false, false, 2},   {7, true, false, false, false, 4},    {8, true, false, false, false, 4},
        {9, true, false, false, false, 4},   {10, true, false, false, false, 8},   {11, true, false, false, false, 3},
        {12, true, false, false, false, 3},  {13, false, false, false, false, 0},  {14, true, false, false, true, 2},
        {15, false, false, false, false, 0}, {255, false, false, false, false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.type);
        EXPECT_EQ(IsKnownDataType(r.type), r.known);
        EXPECT_EQ(IsEightBitType(r.type), r.eightBit);
        EXPECT_EQ(IsEvenCountType(r.type), r.evenCount);
        EXPECT_EQ(IsBitType(r.type), r.bit);
        EXPECT_EQ(ElementBytes(r.type, 3), r.bytesOfSize3);
        // The result is dereferenced, so only known types are looked up.
        if (r.known) {
            EXPECT_EQ(FindDataType(r.type)->number, r.type);
        }
    }
}

// The register arithmetic in whole bytes gives what halves of registers gave.
TEST(DataTypeTable, IntegerRegisterArithmeticMatchesHalfRegisters)
{
    for (uint32_t type : {0u, 1u, 4u, 5u, 10u, 11u, 12u, 14u})
        for (uint32_t size : {0u, 1u, 2u, 3u, 7u, 255u})
            for (uint16_t index : {uint16_t(0), uint16_t(1), uint16_t(3), uint16_t(65535)})
                for (uint16_t count : {uint16_t(1), uint16_t(3), uint16_t(125), uint16_t(65535)}) {
                    ModbusRequestInfo info;
                    info.byDataType = type;
                    info.byDataTypeSize = size;
                    info.wElementIndex = index;
                    info.wElementCount = count;
                    info.dwBaseAddress = 40000;
                    info.dwFunction = MB_READ_HOLDING_REGISTERS;
                    const int32_t own = GetDataTypeSize(type);
                    // Registers per element: 1 for bit types, otherwise half the bytes, taken from
                    // the operation when the type has no size of its own. Three one-byte elements
                    // need 1.5 registers, rounded up to 2.
                    const double perElement = IsBitType(type) ? 1.0 : (own ? own : size) / 2.0;
                    if (perElement == 0) continue; // logs an invalid type, tested with the log
                    SCOPED_TRACE(testing::Message() << type << " " << size << " " << index << " " << count);
                    EXPECT_EQ(GetRegisterQuantity(info), uint64_t(std::ceil(count * perElement)));
                    // Rounded down per element before the index is applied: index 3 of a 4-byte
                    // type gives 40006, while a one-byte type stays at 40000.
                    EXPECT_EQ(GetModbusAddress(info), uint32_t(std::floor(perElement) * index + 40000));
                    ModbusRequest request;
                    MakeRequest(info, request);
                    // The request field has 16 bits: 65535 elements of 8 bytes are 262140
                    // registers, which is stored as 65532.
                    EXPECT_EQ(request.wQuantity, uint16_t(uint32_t(std::ceil(count * perElement))));
                }
}
