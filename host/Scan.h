// drvhost scan: which slave ids answer a read, with a short time-out.
#pragma once

#include <string>
#include <vector>

#include "Host.h"

// args: [--ids LIST] [--timeout MS] [ADDRESS] and, on a serial link,
// [--bauds LIST] [--parities LIST]. ADDRESS defaults to hr:0; its slave is
// replaced by each id in turn.
int RunScan(HostContext &ctx, const std::vector<std::string> &args);

// "1-247", "1,2,5-7": the ids in order, each once; false with the reason.
bool ParseIdList(const std::string &text, std::vector<uint16_t> &ids, std::string &error);
