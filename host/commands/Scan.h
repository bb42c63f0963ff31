// drvhost scan: which slave ids answer a read, with a short time-out.
#pragma once

#include <string>
#include <vector>

#include "Host.h"

// args: [--ids LIST] [--timeout MS] [ADDRESS | --function CODE] and, on a
// serial link, [--bauds LIST] [--parities LIST]. ADDRESS defaults to hr:0;
// its slave is replaced by each id in turn. --function takes the first
// operation of the table that reads with CODE (such as 7, exception status).
int RunScan(HostContext &ctx, const std::vector<std::string> &args);

// "1-247", "1,2,5-7": the ids in order, each once; false with the reason.
bool ParseIdList(const std::string &text, std::vector<uint16_t> &ids, std::string &error);
