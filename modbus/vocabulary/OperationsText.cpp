/*
 * Turns an operations text into a table of ModbusOperation entries and back again. Tokenizer cuts
 * the text into words at white space, and Parser takes them in a fixed order, checks each value
 * and stores an entry once its record is complete. The first error ends the parse, and its message
 * passes from the parser to the caller's string. ReadOperations runs the same parse over a zeroed
 * table and collects the occupied entries, while OperationLine writes the keywords in the order in
 * which the parser demands them.
 */
#include "OperationsText.h"

#include <cstdio>
#include <memory>

#include "ModbusDataTypes.h"
#include "ModbusFunctions.h"
#include "ModbusSettings.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The words returned are views into the text, not copies, so the text must outlive both the
// tokenizer and its tokens.
class Tokenizer {
public:
    explicit Tokenizer(std::string_view text) : m_text(text) {}

    // Empty at the end of the text.
    std::string_view Next()
    {
        while (m_pos < m_text.size() && IsSpace(m_text[m_pos])) ++m_pos;
        size_t start = m_pos;
        while (m_pos < m_text.size() && !IsSpace(m_text[m_pos])) ++m_pos;
        return m_text.substr(start, m_pos - start);
    }

private:
    std::string_view m_text;
    size_t m_pos = 0;
};

// A number is an optional '-' and decimal digits only, within signed 32 bits;
// "0x10", "+5", "12abc" or a missing token are errors rather than guesses.
bool ParseNumber(std::string_view token, int32_t &out)
{
    size_t i = 0;
    bool negative = false;
    if (!token.empty() && token[0] == '-') {
        negative = true;
        i = 1;
    }
    // Catches an empty token and a lone "-" alike, since neither has a digit left to read.
    if (i >= token.size()) return false;
    int64_t value = 0;
    for (; i < token.size(); ++i) {
        char c = token[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        // Checked after every digit, so that value cannot overflow 64 bits however long the token
        // is. 2147483648 itself passes here because "-2147483648" is valid; without the sign, the
        // check after the loop refuses it.
        if (value > 2147483648LL) return false;
    }
    if (negative) value = -value;
    if (value > 2147483647LL) return false;
    out = static_cast<int32_t>(value);
    return true;
}

// The Size counts for the register functions of the operation: at least one
// byte, and no more than one request of the function carries at the largest
// PDU. The fixed data fields of functions 6 and 7 are left to the transfer
// (split register by register, or refused with its own line); the event
// download sizes its own requests.
bool SizeFits(const ModbusOperation &op, int32_t size)
{
    for (uint32_t function : {op.dwReadFunction, op.dwWriteFunction}) {
        if (function == 0 || function == MB_GE_SOE || IsBitFunction(function) || !HasDataField(function)) continue;
        if (size < 1) return false;
        if (function == MB_WRITE_SINGLE_REGISTER || function == MB_READ_EXCEPTION_STATUS) continue;
        if (size > GetMaxDataBytes(function, ModbusSettings::kMaxPDULimit)) return false;
    }
    return true;
}

// Each helper that returns false has already put its message in m_error, so Parse can chain
// helpers with || and simply return false. The short circuit also keeps the tokens in order and
// preserves the first error.
class Parser {
public:
    explicit Parser(std::string_view text) : m_tokens(text) {}

    // Fills table; on failure m_error holds the text of the error.
    bool Parse(ModbusOperation *table)
    {
        if (m_tokens.Next() != "[Functions]") return Fail("[Functions] not found!");
        std::string_view token = m_tokens.Next();
        // Each pass starts with its token already read, because only the word after a record shows
        // whether the optional UseBitMask field follows. Text after "[End]" is never looked at.
        for (;;) {
            if (token == "[End]") return true;
            if (token != "Function:") return Fail("'Function:' or '[End]' expected");
            int32_t number;
            if (!Number(number)) return false;
            // Guards the table index used at the end of the record: 1 goes to entry 0 and 500 to
            // entry 499.
            if (number < 1 || number > static_cast<int32_t>(kModbusOperationCount))
                return Fail("invalid operation code = ", number);

            // Zeroed for each record, so a record without "UseBitMask:" has the flag at 0 and
            // inherits nothing from the record before it.
            ModbusOperation op{};
            op.number = static_cast<uint32_t>(number) & 0xFFFF;
            int32_t function;
            if (!Keyword("Read:") || !Function(function)) return false;
            if (!IsReadFunction(static_cast<uint32_t>(function))) return Fail("invalid read function code");
            op.dwReadFunction = static_cast<uint32_t>(function);
            if (!Keyword("Write:") || !Function(function)) return false;
            if (!IsWriteFunction(static_cast<uint32_t>(function)))
                return Fail("invalid write function code = ", function);
            op.dwWriteFunction = static_cast<uint32_t>(function);

            int32_t type;
            if (!Keyword("Type:") || !Number(type)) return false;
            if (type < 0 || !IsKnownDataType(static_cast<uint32_t>(type))) return Fail("invalid data type");
            op.byDataType = static_cast<uint32_t>(type);

            int32_t size, frame, byteOrder, word, dword;
            if (!Keyword("Size:") || !Number(size)) return false;
            // Needs both function codes in op, which is why it comes after the Read and Write
            // fields.
            if (!SizeFits(op, size)) return Fail("invalid size = ", size);
            if (!Keyword("FrameOrder:") || !Number(frame) || !Keyword("ByteOrder:") || !Number(byteOrder) ||
                !Keyword("WordOrder:") || !Number(word) || !Keyword("DWordOrder:") || !Number(dword))
                return false;
            op.byDataTypeSize = static_cast<uint32_t>(size);
            op.dwFrameOrder = static_cast<uint32_t>(frame);
            op.dwByteOrder = static_cast<uint32_t>(byteOrder);
            op.dwWordOrder = static_cast<uint32_t>(word);
            op.dwDWordOrder = static_cast<uint32_t>(dword);

            // Anything but "UseBitMask:" stays in token for the top of the loop, which accepts
            // "Function:" or "[End]" and refuses the rest.
            token = m_tokens.Next();
            if (token == "UseBitMask:") {
                int32_t flag;
                if (!Number(flag)) return false;
                op.bUseBitMask = static_cast<uint32_t>(flag);
                token = m_tokens.Next();
            }
            // A number named twice: the later entry wins.
            table[number - 1] = op;
        }
    }

    char m_error[96] = {0};

private:
    bool Fail(const char *text)
    {
        std::snprintf(m_error, sizeof m_error, "%s", text);
        return false;
    }
    bool Fail(const char *text, int32_t number)
    {
        std::snprintf(m_error, sizeof m_error, "%s%d", text, static_cast<int>(number));
        return false;
    }
    bool Keyword(const char *keyword)
    {
        if (m_tokens.Next() == keyword) return true;
        std::snprintf(m_error, sizeof m_error, "'%s' expected", keyword);
        return false;
    }
    bool Number(int32_t &out)
    {
        std::string_view token = m_tokens.Next();
        if (ParseNumber(token, out)) return true;
        // Keeps the quoted token short enough for m_error. The explicit precision below is needed
        // because a view has no terminating null; at the end of the text the message quotes an
        // empty token.
        if (token.size() > 40) token = token.substr(0, 40);
        std::snprintf(m_error, sizeof m_error, "invalid number '%.*s'", static_cast<int>(token.size()), token.data());
        return false;
    }
    // 65 is followed by its sub-function and stands for 60 + n.
    bool Function(int32_t &out)
    {
        if (!Number(out)) return false;
        if (out != 65) return true;
        int32_t sub;
        if (!Number(sub)) return false;
        // "65 2" gives 62. The comparison is made before adding, since a sum past 2147483647 would
        // overflow a signed integer; such a sub-function yields -1 instead.
        out = (sub > 2147483647 - 60) ? -1 : 60 + sub;
        return true;
    }

    Tokenizer m_tokens;
};

// Reverses what Parser::Function does: within the range tested, the 60 is taken off again, so 62
// is written as "65 2" and reads back as 62.
std::string FunctionField(uint32_t function)
{
    if (function > MB_FUNC65 - 5 && function < MB_FUNC65) return "65 " + std::to_string(function - 60);
    return std::to_string(function);
}

} // namespace

bool ParseOperationsText(std::string_view text, ModbusOperation *table, std::string &error)
{
    Parser parser(text);
    if (parser.Parse(table)) return true;
    error = parser.m_error;
    return false;
}

bool ReadOperations(std::string_view text, std::vector<ModbusOperation> &out, std::string &error)
{
    // The parentheses zero every entry. The parser leaves unnamed entries alone, so their number
    // stays 0 and the loop below skips them.
    std::unique_ptr<ModbusOperation[]> table(new ModbusOperation[kModbusOperationCount]());
    if (!ParseOperationsText(text, table.get(), error)) return false;
    // Reached only after a successful parse, so a refused text leaves the caller's list as it was.
    out.clear();
    for (uint32_t i = 0; i < kModbusOperationCount; ++i)
        if (table[i].number) out.push_back(table[i]);
    return true;
}

std::string OperationLine(const ModbusOperation &op)
{
    std::string line =
        "Function: " + std::to_string(op.number) + " Read: " + FunctionField(op.dwReadFunction) +
        " Write: " + FunctionField(op.dwWriteFunction) + " Type: " + std::to_string(op.byDataType) +
        " Size: " + std::to_string(op.byDataTypeSize) + " FrameOrder: " + std::to_string(op.dwFrameOrder) +
        " ByteOrder: " + std::to_string(op.dwByteOrder) + " WordOrder: " + std::to_string(op.dwWordOrder) +
        " DWordOrder: " + std::to_string(op.dwDWordOrder);
    // The field may be left out when it is 0, because the parser starts each record with that
    // value.
    if (op.bUseBitMask) line += " UseBitMask: " + std::to_string(op.bUseBitMask);
    return line;
}
