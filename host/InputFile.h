// Files named on the command line that drvhost reads whole.
#pragma once

#include <string>

// The whole text of the file; false and the reason (a directory, or the
// system's word for why it cannot be opened or read) otherwise.
bool ReadInputFile(const std::string &path, std::string &text, std::string &reason);
