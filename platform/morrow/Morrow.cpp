#include "morrow.h"
// Placeholder definitions; replaced by the handle table implementation.
extern "C" HVALUE hvCreate(void) { return 0; }
extern "C" int hvUse(HVALUE) { return 0; }
extern "C" int hvRelease(HVALUE) { return 0; }
extern "C" HVALUE hvCopyOf(HVALUE) { return 0; }
extern "C" int hvCopyFrom(HVALUE, HVALUE) { return 0; }
extern "C" uint8_t hvGetType(HVALUE) { return 0; }
extern "C" int hvIsArray(HVALUE) { return 0; }
extern "C" uint32_t hvGetArraySize(HVALUE) { return 0; }
extern "C" int hvDim(HVALUE, uint8_t, uint32_t) { return 0; }
extern "C" int hvSetToNull(HVALUE) { return 0; }
extern "C" int hvGetI8(HVALUE, int8_t *) { return 0; }
extern "C" int hvGetU8(HVALUE, uint8_t *) { return 0; }
extern "C" int hvGetI16(HVALUE, int16_t *) { return 0; }
extern "C" int hvGetU16(HVALUE, uint16_t *) { return 0; }
extern "C" int hvGetI32(HVALUE, int32_t *) { return 0; }
extern "C" int hvGetU32(HVALUE, uint32_t *) { return 0; }
extern "C" int hvGetR32(HVALUE, float *) { return 0; }
extern "C" int hvGetR64(HVALUE, double *) { return 0; }
extern "C" uint32_t hvGetSTR(HVALUE, char *, uint32_t) { return 0; }
extern "C" int hvGetTIME(HVALUE, HTIME *) { return 0; }
extern "C" int hvSetI8(HVALUE, int8_t) { return 0; }
extern "C" int hvSetU8(HVALUE, uint8_t) { return 0; }
extern "C" int hvSetI16(HVALUE, int16_t) { return 0; }
extern "C" int hvSetU16(HVALUE, uint16_t) { return 0; }
extern "C" int hvSetI32(HVALUE, int32_t) { return 0; }
extern "C" int hvSetU32(HVALUE, uint32_t) { return 0; }
extern "C" int hvSetR32(HVALUE, float) { return 0; }
extern "C" int hvSetR64(HVALUE, double) { return 0; }
extern "C" int hvSetSTR(HVALUE, const char *) { return 0; }
extern "C" int hvSetTIME(HVALUE, const HTIME *) { return 0; }
extern "C" int hvSetHVALUE(HVALUE, HVALUE) { return 0; }
extern "C" int hvGetAtI8(HVALUE, uint32_t, int8_t *) { return 0; }
extern "C" int hvGetAtU8(HVALUE, uint32_t, uint8_t *) { return 0; }
extern "C" int hvGetAtI16(HVALUE, uint32_t, int16_t *) { return 0; }
extern "C" int hvGetAtU16(HVALUE, uint32_t, uint16_t *) { return 0; }
extern "C" int hvGetAtI32(HVALUE, uint32_t, int32_t *) { return 0; }
extern "C" int hvGetAtU32(HVALUE, uint32_t, uint32_t *) { return 0; }
extern "C" int hvGetAtR32(HVALUE, uint32_t, float *) { return 0; }
extern "C" int hvGetAtR64(HVALUE, uint32_t, double *) { return 0; }
extern "C" uint32_t hvGetAtSTR(HVALUE, uint32_t, char *, uint32_t) { return 0; }
extern "C" int hvGetAtTIME(HVALUE, uint32_t, HTIME *) { return 0; }
extern "C" int hvGetAtHVALUE(HVALUE, uint32_t, HVALUE *) { return 0; }
extern "C" uint8_t hvGetAtType(HVALUE, uint32_t) { return 0; }
extern "C" int hvSetAtI8(HVALUE, uint32_t, int8_t) { return 0; }
extern "C" int hvSetAtU8(HVALUE, uint32_t, uint8_t) { return 0; }
extern "C" int hvSetAtI16(HVALUE, uint32_t, int16_t) { return 0; }
extern "C" int hvSetAtU16(HVALUE, uint32_t, uint16_t) { return 0; }
extern "C" int hvSetAtI32(HVALUE, uint32_t, int32_t) { return 0; }
extern "C" int hvSetAtU32(HVALUE, uint32_t, uint32_t) { return 0; }
extern "C" int hvSetAtR32(HVALUE, uint32_t, float) { return 0; }
extern "C" int hvSetAtR64(HVALUE, uint32_t, double) { return 0; }
extern "C" int hvSetAtSTR(HVALUE, uint32_t, const char *) { return 0; }
extern "C" int hvSetAtTIME(HVALUE, uint32_t, const HTIME *) { return 0; }
extern "C" int hvSetAtHVALUE(HVALUE, uint32_t, HVALUE) { return 0; }
extern "C" int hvAddTail(HVALUE, HVALUE) { return 0; }
extern "C" uint32_t hvGetListCount(HVALUE) { return 0; }
extern "C" HVALUE hvGetHead(HVALUE, HVPOS *) { return 0; }
extern "C" HVALUE hvGetNext(HVALUE, HVPOS *) { return 0; }
extern "C" int hvSetQuality(HVALUE, uint8_t) { return 0; }
extern "C" uint8_t hvGetQuality(HVALUE) { return 0; }
extern "C" int hvSetTimeStampDouble(HVALUE, double) { return 0; }
extern "C" double hvGetTimeStampDouble(HVALUE) { return 0.0; }
extern "C" double etGetTimeDouble(void) { return 0.0; }
extern "C" int etGetTime(HTIME *) { return 0; }
extern "C" int hvTimeToX(const HTIME *, HTIMEX *) { return 0; }
extern "C" int hvXToTime(const HTIMEX *, HTIME *) { return 0; }
extern "C" uint32_t hvLiveCount(void) { return 0; }
