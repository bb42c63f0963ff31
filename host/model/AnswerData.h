// The data fields of read answers in the bytes a link received, and their
// hexadecimal words (drvhost --hex). Pure functions of bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The bytes of register answers as 4-digit hex words, of bit answers as bytes.
std::vector<std::string> HexWords(const std::vector<uint8_t> &data, bool bits);
std::string JoinWords(const std::vector<std::string> &words);
// The data fields of read answers (functions 1 to 4) in the received bytes of
// a framing (0 RTU, 1 ASCII, 2 TCP); what cannot be read as a frame ends it.
// bits tells whether they answered a bit read (functions 1 and 2).
std::vector<uint8_t> ReadAnswerData(const std::vector<uint8_t> &received, int framing, bool &bits);
// A frame line of the link's trace ("XX XX ...", or in character mode printable
// characters with <XX> for the others), appended to out as bytes.
void AppendFrameText(const char *text, bool characterMode, std::vector<uint8_t> &out);
