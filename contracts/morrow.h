/* Value runtime: reference-counted typed values behind 32-bit handles.
 *
 * Every function returns nonzero for success unless its comment names another
 * result. Handles may be used from several threads at once; a value itself is
 * guarded by its own lock, so concurrent readers and writers of one handle see
 * whole values.
 */
#ifndef MORROW_H
#define MORROW_H

#include <stdint.h>

#if defined(_WIN32)
#define MORROW_API
#else
#define MORROW_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t HVALUE; /* 0 is no value */

/* Type codes. Bit 0x80 marks an array of the type in the low seven bits. */
enum {
    HV_NULL = 0,
    HV_I8 = 1,
    HV_U8 = 2,
    HV_I16 = 3,
    HV_U16 = 4,
    HV_I32 = 5,
    HV_U32 = 6,
    HV_R32 = 7,
    HV_R64 = 8,
    HV_STR = 9,   /* 8-bit (UTF-8) text */
    HV_HVAL = 10, /* a nested value */
    HV_TIME = 11,
    HV_LIST = 12,
    HV_ARRAY = 0x80
};

#define HV_QUALITY_GOOD 192

typedef struct HTIME {
    uint32_t seconds;      /* seconds since 1970-01-01 00:00:00 UTC */
    uint32_t milliseconds; /* 0..999 */
} HTIME;

/* Broken-down local time. */
typedef struct HTIMEX {
    uint16_t year;
    uint8_t month; /* 1..12 */
    uint8_t day;   /* 1..31 */
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint16_t milliseconds;
    uint16_t dayOfYear; /* 0..365, 0 = January 1st */
} HTIMEX;

typedef uint32_t HVPOS; /* list iteration position, 0 = none */

/* Life. A new value is null, holds one reference, quality 192, and is
 * stamped with the current time. */
MORROW_API HVALUE hvCreate(void);
MORROW_API int hvUse(HVALUE h);
MORROW_API int hvRelease(HVALUE h);
MORROW_API HVALUE hvCopyOf(HVALUE h);              /* deep copy, 0 on failure */
MORROW_API int hvCopyFrom(HVALUE dst, HVALUE src); /* deep copy into dst */

/* Shape. */
MORROW_API uint8_t hvGetType(HVALUE h); /* 0 for a bad handle */
MORROW_API int hvIsArray(HVALUE h);
MORROW_API uint32_t hvGetArraySize(HVALUE h); /* 0 when not an array */
/* Makes h an array of count elements of type (bit 0x80 set; elements are
 * zero, empty texts or null values); type 12 with count 0 makes an empty
 * list. Fails for an unknown type or an absurd count. */
MORROW_API int hvDim(HVALUE h, uint8_t type, uint32_t count);
MORROW_API int hvSetToNull(HVALUE h);

/* Scalars. Getters convert between numeric types (integers wrap as C casts
 * do, reals are truncated toward zero and fail when out of the 64-bit range
 * or not a number) and parse texts that are whole numbers; they fail for null
 * values, arrays, lists and texts that are not numbers.
 * Text getters copy at most size - 1 bytes and a terminator; they answer 0 on
 * failure, else the full length of the text plus one, so a result above size
 * tells that the text was cut. Numbers convert to text. */
MORROW_API int hvGetI8(HVALUE h, int8_t *out);
MORROW_API int hvGetU8(HVALUE h, uint8_t *out);
MORROW_API int hvGetI16(HVALUE h, int16_t *out);
MORROW_API int hvGetU16(HVALUE h, uint16_t *out);
MORROW_API int hvGetI32(HVALUE h, int32_t *out);
MORROW_API int hvGetU32(HVALUE h, uint32_t *out);
MORROW_API int hvGetR32(HVALUE h, float *out);
MORROW_API int hvGetR64(HVALUE h, double *out);
MORROW_API uint32_t hvGetSTR(HVALUE h, char *buf, uint32_t size);
MORROW_API int hvGetTIME(HVALUE h, HTIME *out);

MORROW_API int hvSetI8(HVALUE h, int8_t v);
MORROW_API int hvSetU8(HVALUE h, uint8_t v);
MORROW_API int hvSetI16(HVALUE h, int16_t v);
MORROW_API int hvSetU16(HVALUE h, uint16_t v);
MORROW_API int hvSetI32(HVALUE h, int32_t v);
MORROW_API int hvSetU32(HVALUE h, uint32_t v);
MORROW_API int hvSetR32(HVALUE h, float v);
MORROW_API int hvSetR64(HVALUE h, double v);
MORROW_API int hvSetSTR(HVALUE h, const char *v); /* null v fails */
MORROW_API int hvSetTIME(HVALUE h, const HTIME *v);
MORROW_API int hvSetHVALUE(HVALUE h, HVALUE nested); /* h becomes HVAL holding a copy */

/* Elements by zero-based index. Index 0 of a value that is no array is the
 * value itself. Access outside the array fails. For an array of HVAL (138)
 * an element setter stores a value of the setter's type in that element and
 * a getter converts what the element holds. For a typed array the setter
 * converts into the array's element type. */
MORROW_API int hvGetAtI8(HVALUE h, uint32_t i, int8_t *out);
MORROW_API int hvGetAtU8(HVALUE h, uint32_t i, uint8_t *out);
MORROW_API int hvGetAtI16(HVALUE h, uint32_t i, int16_t *out);
MORROW_API int hvGetAtU16(HVALUE h, uint32_t i, uint16_t *out);
MORROW_API int hvGetAtI32(HVALUE h, uint32_t i, int32_t *out);
MORROW_API int hvGetAtU32(HVALUE h, uint32_t i, uint32_t *out);
MORROW_API int hvGetAtR32(HVALUE h, uint32_t i, float *out);
MORROW_API int hvGetAtR64(HVALUE h, uint32_t i, double *out);
MORROW_API uint32_t hvGetAtSTR(HVALUE h, uint32_t i, char *buf, uint32_t size);
MORROW_API int hvGetAtTIME(HVALUE h, uint32_t i, HTIME *out);
/* Hands out a new reference to a copy-free view: for an HVAL array the
 * element's own value, otherwise a new value holding the element. */
MORROW_API int hvGetAtHVALUE(HVALUE h, uint32_t i, HVALUE *out);
/* Type of element i (for HVAL arrays the element's own type). */
MORROW_API uint8_t hvGetAtType(HVALUE h, uint32_t i);

MORROW_API int hvSetAtI8(HVALUE h, uint32_t i, int8_t v);
MORROW_API int hvSetAtU8(HVALUE h, uint32_t i, uint8_t v);
MORROW_API int hvSetAtI16(HVALUE h, uint32_t i, int16_t v);
MORROW_API int hvSetAtU16(HVALUE h, uint32_t i, uint16_t v);
MORROW_API int hvSetAtI32(HVALUE h, uint32_t i, int32_t v);
MORROW_API int hvSetAtU32(HVALUE h, uint32_t i, uint32_t v);
MORROW_API int hvSetAtR32(HVALUE h, uint32_t i, float v);
MORROW_API int hvSetAtR64(HVALUE h, uint32_t i, double v);
MORROW_API int hvSetAtSTR(HVALUE h, uint32_t i, const char *v);
MORROW_API int hvSetAtTIME(HVALUE h, uint32_t i, const HTIME *v);
MORROW_API int hvSetAtHVALUE(HVALUE h, uint32_t i, HVALUE v); /* HVAL arrays: element becomes a copy of v */
/* Stores count values into elements first, first + 1, ... as the hvSetAt
 * function of type would, in order, stopping at the first that fails; one
 * call instead of count. values holds count values of the C type of type
 * (int8_t ... double for 1 to 8, const char * for STR, HTIME for TIME).
 * Answers how many elements were stored. */
MORROW_API uint32_t hvSetAtRange(HVALUE h, uint32_t first, uint32_t count, uint8_t type, const void *values);
/* Reads elements first, first + 1, ... into values (count values of the C
 * type of type, a number type 1 to 8) as the hvGetAt function of type would,
 * in order, stopping at the first that fails; one lock instead of count.
 * Answers how many elements were read. */
MORROW_API uint32_t hvGetAtRange(HVALUE h, uint32_t first, uint32_t count, uint8_t type, void *values);
/* Makes h an array of count values (HV_ARRAY | HV_HVAL) whose element i holds
 * values[i] of type (a number type 1 to 8), each element stamped `stamp`:
 * what hvDim and then hvSetAtRange of the whole array give, in one pass.
 * Quality and the value's own stamp stay. Answers 1, or 0 on failure. */
MORROW_API int hvDimFrom(HVALUE h, uint32_t count, uint8_t type, const void *values, double stamp);
/* hvDimFrom of count 16-bit numbers of type (HV_U16 or HV_I16) given as
 * registers come on the wire, two bytes each, the high byte first; h's own
 * stamp becomes `stamp` as well, in the same step. */
MORROW_API int hvDimFromRegisters(HVALUE h, uint32_t count, uint8_t type, const uint8_t *registers, double stamp);
/* hvSetAtRange, with the elements that were empty stamped `stamp` instead of
 * the current time (the current time while stamp is negative). */
MORROW_API uint32_t hvSetAtRangeAt(HVALUE h, uint32_t first, uint32_t count, uint8_t type, const void *values,
                                   double stamp);
/* For a source that is an array of unsigned 16-bit numbers (HV_ARRAY |
 * HV_U16), or an array of values whose elements hold such numbers as
 * hvDimFrom stored them (and none was stored otherwise since), makes h an
 * array of count values (1 to 125) whose element i holds the bits of
 * source's element i as type (HV_U16 or HV_I16), stamped as that element is
 * (the packed numbers as the source value is): what hvGetAtRange as HV_U16
 * and then hvDimFrom would give, with the source's stamps. Quality and h's
 * own stamp stay. Answers 1; 0, with h unchanged, for any other source, so
 * that the caller takes the general way. */
MORROW_API int hvDimFromWords(HVALUE h, HVALUE source, uint32_t count, uint8_t type);
/* The stamp of element i of an array of values (of the value it holds, if it
 * holds one); of the value itself for anything else; 0 when there is no
 * element i or no such value. */
MORROW_API double hvGetAtTimeStampDouble(HVALUE h, uint32_t i);

/* Lists (type 12). hvAddTail takes its own reference to item. Items handed
 * out by hvGetHead/hvGetNext are borrowed; 0 marks the end. */
MORROW_API int hvAddTail(HVALUE list, HVALUE item);
MORROW_API uint32_t hvGetListCount(HVALUE list);
MORROW_API HVALUE hvGetHead(HVALUE list, HVPOS *pos);
MORROW_API HVALUE hvGetNext(HVALUE list, HVPOS *pos);

/* Quality and time. */
MORROW_API int hvSetQuality(HVALUE h, uint8_t q);
MORROW_API uint8_t hvGetQuality(HVALUE h);
MORROW_API int hvSetTimeStampDouble(HVALUE h, double t);
MORROW_API double hvGetTimeStampDouble(HVALUE h);
MORROW_API double etGetTimeDouble(void); /* seconds since the epoch, with fraction */
MORROW_API int etGetTime(HTIME *t);
MORROW_API int hvTimeToX(const HTIME *t, HTIMEX *x); /* to local broken-down time */
MORROW_API int hvXToTime(const HTIMEX *x, HTIME *t); /* uses year, month, day, h, m, s, ms */

/* Number of live handles (leak checks in tests). */
MORROW_API uint32_t hvLiveCount(void);

#ifdef __cplusplus
}
#endif

#endif
