// A drvhost built with -DVARNEL_GATEWAY=OFF: the commands say so.
#include <cstdio>

#include "Gateway.h"

namespace {

int NotBuilt()
{
    std::fprintf(stderr, "drvhost: this drvhost was built without the gateway\n");
    return 2;
}

} // namespace

int RunGateway(const std::vector<std::string> &) { return NotBuilt(); }
