// Files named on the command line that drvhost reads whole.
#pragma once

#include <cstddef>
#include <string>

// The most a file drvhost reads whole may hold.
constexpr size_t kInputFileLimit = size_t(16) << 20;

// The whole text of a regular file of at most limit bytes; false and the
// reason (a directory, not a regular file, too large, or the system's word
// for why it cannot be opened or read) otherwise. A FIFO or a device is not
// waited for nor read.
bool ReadInputFile(const std::string &path, std::string &text, std::string &reason, size_t limit = kInputFileLimit);
