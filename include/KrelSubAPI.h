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

#include <stdbool.h>
#include <stddef.h>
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

/* Reads the server's settings from the XML configuration file configFile
 * ("morval.config"): the element /MORVAL/Subscriptions, whose attribute
 * Enabled must be "yes" (any case), and its children MaxSubscribers (10
 * when missing or empty), MaxRecordFields (100), Timeout (60),
 * CacheFileSize (2048) and CacheFilePath (""), in the order set-up takes
 * them. Texts are trimmed of white space at both ends and used as UTF-8.
 * A number is read as "%ld" reads it (leading white space, a sign, digits
 * up to the first other character: "25 subscribers" is 25) and must fit in
 * 32 bits. cacheFilePath receives at most 260 bytes, the folder and its
 * NUL. The parser never uses the network, loads no DTD or external entity
 * and expands no entity: a declared entity's reference adds nothing to a
 * text. Returns -2041 when not enabled, -2033 when the file is missing,
 * not a regular file, not well-formed XML or has a document type
 * declaration (nothing is written then), -2032 for a setting with no number
 * that fits, 206 (ERROR_FILENAME_EXCED_RANGE) for a cache folder of 260
 * bytes or more, E_INVALIDARG (0x80070057) for a NULL argument,
 * E_UNEXPECTED (0x8000FFFF) when the parser runs out of memory; after
 * -2032, 206 or E_UNEXPECTED the settings before the failing one hold their
 * new values, the failing one and those after it are untouched. */
KREL_API int32_t X_ReadMORVALConfig(const char* configFile, int32_t* maxSubscribers,
                                    int32_t* maxRecordFields, int32_t* timeout,
                                    int32_t* cacheFileSize, char* cacheFilePath);

/* As X_ReadMORVALConfig, but a document with a document type declaration
 * loads (still without loading or expanding anything it declares), and
 * StopQueuingFileSize (2097152 when missing or empty) is read last. */
KREL_API int32_t X_ReadMORVALConfigV2(const char* configFile, int32_t* maxSubscribers,
                                      int32_t* maxRecordFields, int32_t* timeout,
                                      int32_t* cacheFileSize, char* cacheFilePath,
                                      int32_t* stopQueuingFileSize);

/* ---- Server: reporting changes ---------------------------------------- */

/* 1 when record recordId is subscribed (recordOnly 1) or the pair recordId /
 * fieldTag is; 0 otherwise, for record ids outside 0..2,097,151, and when
 * the process cannot reach the region. */
KREL_API int32_t X_IsSubscribed(int32_t recordId, int32_t fieldTag,
                                int32_t recordOnly);

/* Reports a changed value of a pair. Marks every subscription holding the
 * pair whose quality mask accepts the value's quality, queues the value for
 * caching subscriptions, and flags them for the next X_WakeUpSubscribers.
 * value points to the historian's value block of type dataType. On this
 * 64-bit build a block that carries a text pointer holds a native 8-byte
 * pointer at 0, so the text length is at 8, AuxWord at 12, the quality word
 * at 14 and AuxStamp at 16 (24 bytes). Returns 0, or the code of a failed
 * attach. */
KREL_API int32_t X_ProcessSubscriptionData(_IDANDFT idAndTag, int16_t dataType,
                                           void* value, _XUSTS timeStamp);

/* Signals every subscription flagged since the last call, once each. */
KREL_API void X_WakeUpSubscribers(void);

/* Removes every subscription that has not collected or read a cached value
 * for longer than its time-out (X_SetSubscriptionTimeout, or the set-up's
 * default), whether or not its process still runs: its pairs and slot go
 * back to the region and its queue is removed. Its process's next call
 * gets -2034, later ones -2022. Does nothing in a process that has not
 * attached. */
KREL_API void X_CleanupSubscribers(void);

/* ---- Server: saved subscriptions, database key, statistics ----------- */

/* Writes the whole region to "$TALVEN_GROUP_FOLDER_NAME/Subscriptions/
 * KrelSubscription.dat" (the folder must exist), replacing the previous file
 * only once the new one is complete and on the disk. 0, also when the
 * variable is not defined or the path is longer than 255 characters
 * (nothing is written then); -2056 when the file cannot be created there;
 * -2057 when writing it fails (the previous file is left as it was). */
KREL_API int32_t X_SaveSubscriptions(void);

/* Stores the database key the subscriptions belong to. */
KREL_API int32_t X_UpdateSubscriptionKey(_XUSTS key);

/* 0 when key equals the stored database key (both words exactly), else
 * -2058; with cleanup true every active subscription is then ended, and
 * its next call fails with -2059. The stored key is not changed. Right
 * after set-up the stored key is {0, 1}. */
KREL_API int32_t X_CheckAndValidateSubscription(_XUSTS key, bool cleanup);

/* The region's limits and use, as X_GetSubscriptionInfo fills them. Sizes
 * are in units of 1024 bytes, Timeout in minutes. 288 bytes. */
typedef struct tagKrelSubscriptionInfo {
  uint32_t TotalSubscribers;
  uint32_t MaxSubscribers;
  uint32_t TotalRecordFieldPairs;
  uint32_t MaxRecordFieldPairs;
  uint32_t TotalReservedMem; /* bytes of the region */
  uint32_t Timeout;
  uint32_t CachedFileSize;
  char CachedLocation[260]; /* NUL-terminated */
} tagKrelSubscriptionInfo;

/* The same fields at the same offsets, then the size at which queuing
 * stops. 292 bytes. */
typedef struct tagKrelSubscriptionInfoV2 {
  uint32_t TotalSubscribers;
  uint32_t MaxSubscribers;
  uint32_t TotalRecordFieldPairs;
  uint32_t MaxRecordFieldPairs;
  uint32_t TotalReservedMem;
  uint32_t Timeout;
  uint32_t CachedFileSize;
  char CachedLocation[260];
  uint32_t StopQueuingFileSize;
} tagKrelSubscriptionInfoV2;

#ifdef __cplusplus
#define KREL_STATIC_ASSERT static_assert
#else
#define KREL_STATIC_ASSERT _Static_assert
#endif
KREL_STATIC_ASSERT(sizeof(tagKrelSubscriptionInfo) == 288, "tagKrelSubscriptionInfo is 288 bytes");
KREL_STATIC_ASSERT(offsetof(tagKrelSubscriptionInfo, MaxSubscribers) == 4, "layout");
KREL_STATIC_ASSERT(offsetof(tagKrelSubscriptionInfo, TotalRecordFieldPairs) == 8, "layout");
KREL_STATIC_ASSERT(offsetof(tagKrelSubscriptionInfo, MaxRecordFieldPairs) == 12, "layout");
KREL_STATIC_ASSERT(offsetof(tagKrelSubscriptionInfo, TotalReservedMem) == 16, "layout");
KREL_STATIC_ASSERT(offsetof(tagKrelSubscriptionInfo, Timeout) == 20, "layout");
KREL_STATIC_ASSERT(offsetof(tagKrelSubscriptionInfo, CachedFileSize) == 24, "layout");
KREL_STATIC_ASSERT(offsetof(tagKrelSubscriptionInfo, CachedLocation) == 28, "layout");
KREL_STATIC_ASSERT(sizeof(tagKrelSubscriptionInfoV2) == 292, "tagKrelSubscriptionInfoV2 is 292 bytes");
KREL_STATIC_ASSERT(offsetof(tagKrelSubscriptionInfoV2, MaxSubscribers) == 4, "layout");
KREL_STATIC_ASSERT(offsetof(tagKrelSubscriptionInfoV2, TotalRecordFieldPairs) == 8, "layout");
KREL_STATIC_ASSERT(offsetof(tagKrelSubscriptionInfoV2, MaxRecordFieldPairs) == 12, "layout");
KREL_STATIC_ASSERT(offsetof(tagKrelSubscriptionInfoV2, TotalReservedMem) == 16, "layout");
KREL_STATIC_ASSERT(offsetof(tagKrelSubscriptionInfoV2, Timeout) == 20, "layout");
KREL_STATIC_ASSERT(offsetof(tagKrelSubscriptionInfoV2, CachedFileSize) == 24, "layout");
KREL_STATIC_ASSERT(offsetof(tagKrelSubscriptionInfoV2, CachedLocation) == 28, "layout");
KREL_STATIC_ASSERT(offsetof(tagKrelSubscriptionInfoV2, StopQueuingFileSize) == 288, "layout");
#undef KREL_STATIC_ASSERT

/* Fills *info with the region's limits and use, copied as one consistent
 * view. 0x80070057 (E_INVALIDARG) when info is NULL. */
KREL_API int32_t X_GetSubscriptionInfo(tagKrelSubscriptionInfo* info);

/* As X_GetSubscriptionInfo, with StopQueuingFileSize. */
KREL_API int32_t X_GetSubscriptionInfoV2(tagKrelSubscriptionInfoV2* info);

/* Prints the whole region as text on standard output, for diagnosis: the
 * header, the records that have pairs, the subscriber bitmap, the
 * subscriptions, the field bitmap and the pairs. Every bitmap word is
 * printed, so the text grows with the region's limits. Changes nothing.
 * 0, also for a damaged region (the text says where); the attach's code
 * when there is no region (nothing is printed). */
KREL_API int32_t X_DumpSubscriptionMemory(void);

/* Linux extension: as X_DumpSubscriptionMemory, but the two bitmap
 * sections show only the words (field bitmap: the rows of eight words)
 * with a slot in use, and how many were left out: the text grows with
 * what is in use, not with the limits. */
KREL_API int32_t X_DumpSubscriptionMemoryInUse(void);

/* ---- Subscriber ------------------------------------------------------- */

/* Opens subscription `name` (at most 31 characters, unique without regard
 * to case) with `count` first pairs and their quality masks (0 takes every
 * update). cache 1 keeps a value cache. results[i] must be 0 for pair i to
 * be added and then receives that pair's result. timeout is in minutes
 * (below 1: the server's default). On success *handle receives the
 * subscription handle (1 or more). `reserved` is not read. */
KREL_API int32_t X_Subscribe(_IDANDFT* pairs, int32_t count, int32_t reserved,
                             int16_t* masks, int32_t cache, int32_t* results,
                             const char* name, int32_t timeout,
                             int32_t* handle);

/* Ends a subscription and releases everything it holds. */
KREL_API int32_t X_Unsubscribe(int32_t handle);

/* Takes over the subscription `name` (ASCII case ignored) from a process
 * that ended without X_Unsubscribe, with its pairs, the marks set since and,
 * for a caching subscription, the values still queued. On success *handle
 * receives its handle, the number the ended process had. -2047 when no
 * active subscription has the name (the server's sweep may have removed
 * it), -2052 while the process holding it runs; on failure nothing changes
 * and *handle is not written. */
KREL_API int32_t X_Reconnect(const char* name, int32_t* handle);

/* Changes a subscription's time-out, in minutes, stored as given. */
KREL_API int32_t X_SetSubscriptionTimeout(int32_t handle, int32_t minutes);

/* request 1 adds the pair with quality mask `mask` (low 16 bits), 2 removes
 * it, 3 changes its mask. The request's own result goes to *requestResult
 * (-2030 for any other request); the function returns 0 once the handle is
 * valid. */
KREL_API int32_t X_UpdateSubscription(int32_t handle, int32_t recordId,
                                      int32_t fieldTag, int32_t request,
                                      int32_t mask, int32_t* requestResult);

/* Waits up to `milliseconds` (0xFFFFFFFF: no limit) for the subscription's
 * wake-up. 0 when woken (the wake-up is consumed), -2042 on time-out. */
KREL_API int32_t X_WaitForUpdate(int32_t handle, uint32_t milliseconds);

/* Collects the pairs changed since the last collect: *count of them in
 * *pairs, with *codes all 3. Both arrays belong to the caller until each is
 * given back with X_FreeDataBuffer. With nothing changed *count is 0 and
 * *pairs and *codes are not written. */
KREL_API int32_t X_GetChangedFields(int32_t handle, _IDANDFT** pairs,
                                    int32_t* count, int16_t** codes);

/* Lists the subscription's pairs, newest first, into pairs and masks (up to
 * capacity of them; both NULL to learn only *total). */
KREL_API int32_t X_GetSubscribedRecordAndFields(int32_t handle,
                                                _IDANDFT* pairs,
                                                int16_t* masks,
                                                int32_t capacity,
                                                int32_t* total);

/* Takes the oldest queued value of a caching subscription out: its pair,
 * time stamp, cache type (1 16-bit integer, 2 32-bit integer, 3 32-bit
 * real, 4 64-bit real, 5 _XUSTS, 6 text), a new buffer with the value
 * (*size bytes; text: *size characters and a zero) and its AuxWord, quality
 * word and AuxStamp. When textBuffer is not NULL it also receives a new
 * 601-byte buffer. Every buffer must be given back with X_FreeDataBuffer.
 * -2037 when the queue is empty, -2026 when the subscription does not
 * cache; on any failure no buffer is handed out. */
KREL_API int32_t X_GetCachedValue(int32_t handle, int32_t* recordId,
                                  int32_t* fieldTag, _XUSTS* timeStamp,
                                  int16_t* cacheType, void** value,
                                  int16_t* size, void** textBuffer,
                                  int16_t* auxWord, int16_t* quality,
                                  _XUSTS* auxStamp);

/* Gives back a buffer this subscription handed out (-2028 for any other). */
KREL_API int32_t X_FreeDataBuffer(int32_t handle, void* buffer);

/* Linux extension for event loops: switches the subscription's wake-up to
 * descriptor mode and gives its descriptor in *fd. When poll/epoll reports
 * it readable, call X_WaitForUpdate(handle, 0), which consumes the wake-up,
 * then X_GetChangedFields. The descriptor belongs to the library: do not
 * read it or close it; it is closed when the subscription ends. */
KREL_API int32_t X_GetWakeupDescriptor(int32_t handle, int* fd);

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
