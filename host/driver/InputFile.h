// Files named on the command line that drvhost reads whole.
#pragma once

#include <cstddef>
#include <string>

// The most a file drvhost reads whole may hold.
constexpr size_t kInputFileLimit = size_t(16) << 20;

// Which files may be read: only regular ones (the gateway's plant and tag
// files: a FIFO or a device is neither waited for nor read), or also a pipe
// a user names on the command line (`poll <(make-tags)`), read to its end.
enum class InputFiles { RegularOnly, PipesToo };

// The whole text of a file of at most limit bytes; false and the reason (a
// directory, not a regular file, too large, or the system's word for why it
// cannot be opened or read) otherwise.
bool ReadInputFile(const std::string &path, std::string &text, std::string &reason, size_t limit = kInputFileLimit,
                   InputFiles kinds = InputFiles::RegularOnly);
