#include "ModbusFunctions.h"

bool IsBitFunction(uint32_t) { return false; }
uint32_t GetDataKind(uint32_t) { return DK_NONE; }
double GetUnitBytes(uint32_t) { return 0; }
bool HasDataField(uint32_t) { return false; }
bool IsReadFunction(uint32_t) { return false; }
bool IsWriteFunction(uint32_t) { return false; }
int32_t GetFuncExtraBytes(uint32_t) { return -1; }
int32_t GetMaxDataBytes(uint32_t, int32_t) { return 0; }
const char *ExceptionText(uint32_t) { return ""; }
