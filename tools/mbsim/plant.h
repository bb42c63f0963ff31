// The slaves' memory as the command line sets it up: ids, ranges, exceptions,
// --set and --preset values and the sequence-of-events stacks.
#pragma once

#include <string>
#include <vector>

#include "mbsim.h"
#include "options.h"

namespace mbsim {

extern Slaves g_slaves;

bool KindOf(const std::string &name, Kind &kind);
// Creates the slaves of --ids and applies the --range and --exception arguments.
void SetUpSlaves(const std::vector<std::string> &ranges, const std::vector<std::string> &exceptions);
void ApplySet(const std::string &assignment);
void ApplyPreset(const std::string &path);
void ApplySoe(const Options::Soe &soe);

} // namespace mbsim
