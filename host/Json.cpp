/*
 * Reads JSON text into a JsonValue tree by recursive descent, and quotes strings for output.
 * ParseJson clears the result and runs one Parser over the text: Document skips blanks, Value
 * chooses a method by the next character, and arrays and objects call Value again for what they
 * hold. The methods share one position, which only moves forward, and one error text. A false
 * return is passed straight up, so the position still stands near the trouble when Document turns
 * it into a line and column.
 */
#include "Json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

class Parser {
public:
    explicit Parser(const std::string &t) : m_text(t) {}

    bool Document(JsonValue &out, std::string &error)
    {
        SkipBlanks();
        if (!Value(out, 0)) {
            error = Where() + ": " + m_error;
            return false;
        }
        SkipBlanks();
        // Without this check "1 2" would pass as the number 1.
        if (m_pos != m_text.size()) {
            error = Where() + ": unexpected text after the value";
            return false;
        }
        return true;
    }

private:
    // Returns false so that a caller can fail in one statement; the first message is the one kept.
    bool Fail(const std::string &why)
    {
        if (m_error.empty()) m_error = why;
        return false;
    }
    // Counts from the start of the text, which is done only once, on failure. Both numbers begin
    // at 1, and the column counts bytes, so a two-byte UTF-8 character moves it by two.
    std::string Where() const
    {
        size_t line = 1, column = 1;
        for (size_t i = 0; i < m_pos && i < m_text.size(); ++i) {
            if (m_text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return "line " + std::to_string(line) + ", column " + std::to_string(column);
    }
    void SkipBlanks()
    {
        while (m_pos < m_text.size() &&
               (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\n' || m_text[m_pos] == '\r'))
            ++m_pos;
    }
    // Moves the position only on a match. Near the end of the text compare sees fewer than n
    // characters and so finds them unequal. What follows the word is left to the caller: "truex"
    // fails later, at the x.
    bool Literal(const char *word)
    {
        size_t n = std::char_traits<char>::length(word);
        if (m_text.compare(m_pos, n, word) != 0) return false;
        m_pos += n;
        return true;
    }
    bool Value(JsonValue &out, int depth)
    {
        // Bounds the recursion, and with it the stack that a deeply nested text can use. The
        // outermost value has depth 0, so a value at depth 64 is still read and one at 65 is
        // refused.
        if (depth > 64) return Fail("nesting too deep");
        if (m_pos >= m_text.size()) return Fail("a value was expected");
        char c = m_text[m_pos];
        if (c == '{') return ObjectValue(out, depth);
        if (c == '[') return ArrayValue(out, depth);
        if (c == '"') {
            out.kind = JsonValue::String;
            return StringValue(out.text);
        }
        if (Literal("true")) {
            out.kind = JsonValue::Bool;
            out.boolean = true;
            return true;
        }
        if (Literal("false")) {
            // The boolean member is left at its default, false; this relies on each caller passing
            // a fresh JsonValue.
            out.kind = JsonValue::Bool;
            return true;
        }
        if (Literal("null")) {
            out.kind = JsonValue::Null;
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return NumberValue(out);
        return Fail(std::string("unexpected character '") + c + "'");
    }
    // The scan only finds where the token ends; strtod then has to accept all of it. For "1e" it
    // stops before the e, so the token is refused, and "1e999" is refused because it overflows to
    // infinity.
    bool NumberValue(JsonValue &out)
    {
        size_t start = m_pos;
        if (m_text[m_pos] == '-') ++m_pos;
        // Only digits before the point count here, so "-" and "-.5" are malformed. The integral
        // flag records the spelling, not the value: "10" sets it, "1e1" does not.
        bool digits = false, integral = true;
        while (m_pos < m_text.size() && isdigit(static_cast<unsigned char>(m_text[m_pos]))) {
            ++m_pos;
            digits = true;
        }
        if (m_pos < m_text.size() && m_text[m_pos] == '.') {
            integral = false;
            ++m_pos;
            while (m_pos < m_text.size() && isdigit(static_cast<unsigned char>(m_text[m_pos]))) ++m_pos;
        }
        if (m_pos < m_text.size() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
            integral = false;
            ++m_pos;
            if (m_pos < m_text.size() && (m_text[m_pos] == '+' || m_text[m_pos] == '-')) ++m_pos;
            while (m_pos < m_text.size() && isdigit(static_cast<unsigned char>(m_text[m_pos]))) ++m_pos;
        }
        if (!digits) return Fail("malformed number");
        std::string token = m_text.substr(start, m_pos - start);
        char *end = nullptr;
        out.number = std::strtod(token.c_str(), &end);
        if (!end || *end != '\0' || !std::isfinite(out.number)) return Fail("malformed number '" + token + "'");
        out.kind = JsonValue::Number;
        out.integral = integral;
        return true;
    }
    // Appends a code point as one to four UTF-8 bytes, the lead byte holding the top bits and each
    // further byte six more. U+20AC takes the three-byte branch: 0xE2, 0x82, 0xAC.
    static void PutUtf8(std::string &s, uint32_t cp)
    {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    bool Hex4(uint32_t &v)
    {
        // Checked once for all four digits, so the loop can index without looking at the end
        // again.
        if (m_pos + 4 > m_text.size()) return Fail("short \\u escape");
        v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = m_text[m_pos++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else return Fail("bad \\u escape");
        }
        return true;
    }
    // Expects the position on the opening quote and leaves it after the closing one. Used for
    // member names as well as values; bytes from 0x20 up are copied as they are, so UTF-8 text
    // passes through unchanged.
    bool StringValue(std::string &out)
    {
        ++m_pos; // opening quote
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash as the last character leaves the loop and is reported as an unterminated
            // string.
            if (m_pos >= m_text.size()) break;
            char e = m_text[m_pos++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp;
                if (!Hex4(cp)) return false;
                if (cp >= 0xD800 && cp < 0xDC00 && m_text.compare(m_pos, 2, "\\u") == 0) {
                    m_pos += 2;
                    uint32_t low;
                    if (!Hex4(low)) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                PutUtf8(out, cp);
                break;
            }
            default: return Fail("bad escape in a string");
            }
        }
        return Fail("unterminated string");
    }
    bool ArrayValue(JsonValue &out, int depth)
    {
        out.kind = JsonValue::Array;
        ++m_pos;
        SkipBlanks();
        // The empty array is settled before the loop, because the loop demands a value on every
        // round. That is also why "[1,]" fails: after the comma, Value meets the bracket.
        if (m_pos < m_text.size() && m_text[m_pos] == ']') {
            ++m_pos;
            return true;
        }
        for (;;) {
            SkipBlanks();
            JsonValue item;
            if (!Value(item, depth + 1)) return false;
            out.items.push_back(std::move(item));
            SkipBlanks();
            if (m_pos < m_text.size() && m_text[m_pos] == ',') {
                ++m_pos;
                continue;
            }
            if (m_pos < m_text.size() && m_text[m_pos] == ']') {
                ++m_pos;
                return true;
            }
            return Fail("',' or ']' expected");
        }
    }
    bool ObjectValue(JsonValue &out, int depth)
    {
        out.kind = JsonValue::Object;
        ++m_pos;
        SkipBlanks();
        if (m_pos < m_text.size() && m_text[m_pos] == '}') {
            ++m_pos;
            return true;
        }
        for (;;) {
            SkipBlanks();
            // Reached again after each comma, so a comma before the closing brace is an error
            // here.
            if (m_pos >= m_text.size() || m_text[m_pos] != '"') return Fail("a member name was expected");
            std::string name;
            if (!StringValue(name)) return false;
            SkipBlanks();
            if (m_pos >= m_text.size() || m_text[m_pos] != ':') return Fail("':' expected");
            ++m_pos;
            SkipBlanks();
            JsonValue v;
            if (!Value(v, depth + 1)) return false;
            // Nothing looks for an equal name, so a name given twice yields two members.
            out.members.emplace_back(std::move(name), std::move(v));
            SkipBlanks();
            if (m_pos < m_text.size() && m_text[m_pos] == ',') {
                ++m_pos;
                continue;
            }
            if (m_pos < m_text.size() && m_text[m_pos] == '}') {
                ++m_pos;
                return true;
            }
            return Fail("',' or '}' expected");
        }
    }

    // A reference, not a copy: the text must outlive the parser, as it does in ParseJson.
    const std::string &m_text;
    size_t m_pos = 0;
    std::string m_error;
};

} // namespace

bool ParseJson(const std::string &text, JsonValue &out, std::string &error)
{
    Parser p(text);
    out = JsonValue();
    return p.Document(out, error);
}

std::string JsonQuote(const std::string &text)
{
    std::string s = "\"";
    // Taken as unsigned char so that bytes from 0x80 up do not count as negative, and thus below
    // 0x20; they are copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': s += "\\\""; break;
        case '\\': s += "\\\\"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '\t': s += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                s += buf;
            } else {
                s += static_cast<char>(c);
            }
        }
    }
    return s + "\"";
}
