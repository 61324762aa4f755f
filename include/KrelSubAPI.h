/*
 * KrelSubAPI: subscribe to field changes of a real-time process-data
 * historian through shared memory.
 *
 * One server process sets the mechanism up and reports every change;
 * subscriber processes on the same machine wait for the changes they watch
 * and collect them. There is no service: every process loads this library.
 *
 * Every function returns a result code: 0 is success, -2001 to -2062 are the
 * library's own failures (LookupSubscriptionError gives their messages),
 * small positive values are system error codes (2: the named object does not
 * exist), and HRESULT values such as 0x8000FFFF (E_UNEXPECTED) mark an
 * operation abandoned by an exception.
 *
 * The header is plain C. Windows types of the original interface map to
 * fixed-width types of the same size: long -> int32_t, unsigned long ->
 * uint32_t, short -> int16_t, DATE -> double, HRESULT -> int32_t,
 * BOOL -> int32_t.
 */
#ifndef KRELSUBAPI_H
#define KRELSUBAPI_H

#include <stdint.h>

#if defined(KREL_BUILDING_LIBRARY)
#define KREL_API __attribute__((visibility("default")))
#else
#define KREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* OLE Automation date: days since 1899-12-30 00:00, time of day as the
 * fraction. The library keeps UTC in it; 0.0 means no time. */
typedef double KREL_DATE;

/* A record id (0 to 2,097,151) and a field tag (any value). 8 bytes. */
typedef struct _IDANDFT {
  int32_t RecordId;
  int32_t FieldTag;
} _IDANDFT;

/* A time stamp: whole seconds since 1970-01-01 00:00:00 UTC (0 or less
 * means no time) and the microseconds within that second. 8 bytes. */
typedef struct _XUSTS {
  int32_t Seconds;
  int32_t Microseconds;
} _XUSTS;

#ifdef __cplusplus
static_assert(sizeof(_IDANDFT) == 8, "_IDANDFT is 8 bytes");
static_assert(sizeof(_XUSTS) == 8, "_XUSTS is 8 bytes");
#else
_Static_assert(sizeof(_IDANDFT) == 8, "_IDANDFT is 8 bytes");
_Static_assert(sizeof(_XUSTS) == 8, "_XUSTS is 8 bytes");
#endif

/* ---- Server set-up ---------------------------------------------------- */

/* Creates and lays out the subscription region for maxSubscribers
 * subscriptions of at most maxRecordFieldPairs pairs each. timeout is the
 * default subscriber time-out in minutes, cachedFileSize the size limit of
 * each cache queue in units of 1024 bytes (at least 1024 is used) and
 * cachedLocation the cache folder (NULL or "" for the default). Queuing
 * stops at 2,097,152 units. Returns -2001 when this process set up already,
 * -2060 when another live process holds the region, -2010 when the limits
 * give a region larger than 4 GiB. */
KREL_API int32_t X_SetupSubscriptionAPI(uint32_t maxSubscribers,
                                        uint32_t maxRecordFieldPairs,
                                        uint32_t timeout,
                                        uint32_t cachedFileSize,
                                        const char* cachedLocation);

/* As X_SetupSubscriptionAPI, with the queue size (units of 1024 bytes) at
 * which queuing stops. */
KREL_API int32_t X_SetupSubscriptionAPIV2(uint32_t maxSubscribers,
                                          uint32_t maxRecordFieldPairs,
                                          uint32_t timeout,
                                          uint32_t cachedFileSize,
                                          const char* cachedLocation,
                                          uint32_t stopQueuingFileSize);

/* Tears this process's connection to the region down. */
KREL_API void X_EndSubscriptionAPI(void);

/* ---- Utilities -------------------------------------------------------- */

/* Writes the message of a result code into buffer (bufferLength bytes),
 * cut to fit and always NUL-terminated when bufferLength > 0. Unknown codes
 * read "0x%X". Returns the text's length, or bufferLength when it was cut;
 * with bufferLength 0 writes nothing and returns 0. */
KREL_API uint32_t LookupSubscriptionError(int32_t code, char* buffer,
                                          uint32_t bufferLength);

/* The current UTC time as a DATE. */
KREL_API KREL_DATE GetCurrentDateTime(void);

/* _XUSTS to DATE; a time stamp of 0 or fewer seconds gives 0.0. */
KREL_API void XUSTS2DATE(_XUSTS timestamp, KREL_DATE* date);

/* DATE to _XUSTS, to the millisecond; dates before 1970 give {0, 0}. */
KREL_API void DATE2XUSTS(KREL_DATE date, _XUSTS* timestamp);

#ifdef __cplusplus
}
#endif

#endif /* KRELSUBAPI_H */
