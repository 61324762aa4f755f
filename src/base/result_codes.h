// Result codes of the library: the one place where their numbers are
// written. Logic code names a code (kInvalidHandle), never a bare number.
// Every room uses them, so they live below all of them; the exported
// LookupSubscriptionError is in api/.
//
// A result code is 32-bit: 0 is success; -2001 to -2062 are the library's
// own failures, each with one message (LookupSubscriptionError); small
// positive values are system error codes passed through (see
// platform/win_errors.h); HRESULTs mark abandoned or unallocatable work.
#pragma once

#include <cstdint>

namespace krel {

using ResultCode = int32_t;

inline constexpr ResultCode kOk = 0;

inline constexpr ResultCode kRegionAlreadyInitialized = -2001;
inline constexpr ResultCode kRegionNotCreated = -2002;
inline constexpr ResultCode kRegionCreatedInThisProcess = -2003;
inline constexpr ResultCode kSubscriberAlreadyInitialized = -2004;
inline constexpr ResultCode kTooManySubscribers = -2005;
inline constexpr ResultCode kWakeupEventCreateFailed = -2006;
inline constexpr ResultCode kTooManyRecordFieldPairs = -2007;
inline constexpr ResultCode kSecurityDescriptorFailed = -2008;
inline constexpr ResultCode kMutexOpenFailed = -2009;
inline constexpr ResultCode kCreateFileMappingFailed = -2010;
inline constexpr ResultCode kOpenFileMappingFailed = -2011;
inline constexpr ResultCode kMapViewFailed = -2012;
inline constexpr ResultCode kUnmapViewFailed = -2013;
inline constexpr ResultCode kFlushViewFailed = -2014;
inline constexpr ResultCode kFieldNotSubscribed = -2015;
inline constexpr ResultCode kFieldNotInRecordList = -2016;
inline constexpr ResultCode kFieldAlreadyDefined = -2017;
inline constexpr ResultCode kRecordNotSubscribed = -2018;
inline constexpr ResultCode kDatabaseNotMapped = -2019;
inline constexpr ResultCode kInvalidRecordId = -2020;
inline constexpr ResultCode kInvalidFieldId = -2021;
inline constexpr ResultCode kInvalidHandle = -2022;
inline constexpr ResultCode kInvalidWakeupEventHandle = -2023;
inline constexpr ResultCode kOpenProcessFailed = -2024;
inline constexpr ResultCode kApartmentThreadingUnsupported = -2025;
inline constexpr ResultCode kCacheNotEnabled = -2026;
inline constexpr ResultCode kManagerNotInitialized = -2027;
inline constexpr ResultCode kInvalidCacheBuffer = -2028;
inline constexpr ResultCode kInvalidDataType = -2029;
inline constexpr ResultCode kUpdateRequestNotSupported = -2030;
inline constexpr ResultCode kUnrecognizedCachedType = -2031;
inline constexpr ResultCode kLongConversionFailed = -2032;
inline constexpr ResultCode kConfigLoadFailed = -2033;
inline constexpr ResultCode kTerminatedByTimeout = -2034;
inline constexpr ResultCode kDisplayStringFailed = -2035;
inline constexpr ResultCode kQueueInterfaceFailed = -2036;
inline constexpr ResultCode kNoCachedData = -2037;
inline constexpr ResultCode kCacheDataInvalidSize = -2038;
inline constexpr ResultCode kInvalidProcessId = -2039;
inline constexpr ResultCode kInvalidWakeUpEventHandle = -2040;
inline constexpr ResultCode kApiNotEnabled = -2041;
inline constexpr ResultCode kNoUpdateWithinTimeout = -2042;
inline constexpr ResultCode kSystemPairLimitExceeded = -2043;
inline constexpr ResultCode kSubscriberPairLimitExceeded = -2044;
inline constexpr ResultCode kSubscriptionNameExists = -2045;
inline constexpr ResultCode kSubscriptionNameTooLong = -2046;
inline constexpr ResultCode kSubscriptionNameNotFound = -2047;
inline constexpr ResultCode kNameOwnedByActiveProcess = -2048;
inline constexpr ResultCode kProcessListFailed = -2049;
inline constexpr ResultCode kActiveProcessOpenFailed = -2050;
inline constexpr ResultCode kActiveProcessNameFailed = -2051;
inline constexpr ResultCode kNameUsedByActiveProcess = -2052;
inline constexpr ResultCode kPairAlreadySubscribed = -2053;
inline constexpr ResultCode kAlreadyReconnected = -2054;
inline constexpr ResultCode kSavedInfoReadFailed = -2055;
inline constexpr ResultCode kSaveFileOpenFailed = -2056;
inline constexpr ResultCode kSaveFileWriteFailed = -2057;
inline constexpr ResultCode kKeyMismatch = -2058;
inline constexpr ResultCode kSubscriptionInvalidated = -2059;
inline constexpr ResultCode kRegionCreatedByOtherProcess = -2060;
inline constexpr ResultCode kFloatConversionFailed = -2061;
inline constexpr ResultCode kBitnessMismatch = -2062;

// HRESULTs the library produces. Stored as the 32-bit pattern.
inline constexpr ResultCode kS_FALSE = 1;
inline constexpr ResultCode kE_POINTER = static_cast<ResultCode>(0x80004003u);
inline constexpr ResultCode kE_FAIL = static_cast<ResultCode>(0x80004005u);
inline constexpr ResultCode kE_UNEXPECTED = static_cast<ResultCode>(0x8000FFFFu);
inline constexpr ResultCode kE_OUTOFMEMORY = static_cast<ResultCode>(0x8007000Eu);
inline constexpr ResultCode kE_INVALIDARG = static_cast<ResultCode>(0x80070057u);

// A code as a member function returns it (unsigned 32-bit; exported
// functions return the same bits signed).
inline constexpr uint32_t AsUnsigned(ResultCode code) { return static_cast<uint32_t>(code); }

// Whether `code` is an HRESULT failure (severity bit set): the queue
// component's and the system's failures. They lie far below the library's
// own codes (-2001 to -2062), and Windows error codes are positive.
inline constexpr bool IsHresultFailure(ResultCode code) { return code < -0xFFFF; }

// The message of one of the library's own codes (or of 0, or of 1319, a
// group named by KREL_SUBSCRIPTION_GROUP that does not exist), or nullptr
// when the table has no row for the code.
const char* ResultCodeMessage(ResultCode code);

}  // namespace krel
