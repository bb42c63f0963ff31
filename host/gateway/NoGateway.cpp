// A drvhost built where the target had no libmosquitto: the commands say so.
#include <cstdio>

#include "Gateway.h"

namespace {

int NotBuilt()
{
    std::fprintf(stderr, "drvhost: this drvhost was built without the gateway (no libmosquitto for its target)\n");
    return 2;
}

} // namespace

int RunGateway(const std::string &, const std::vector<std::string> &) { return NotBuilt(); }
int RunGatewayWorker(HostContext &, const std::vector<std::string> &) { return NotBuilt(); }
