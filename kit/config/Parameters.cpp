#include "Parameters.h"

#include "tessel.h"

const IOParameterInfo g_ioParameters[] = {{nullptr, 0, 0}};

void DumpConfiguration(CConfigData &) {}
