// The library's message table and LookupSubscriptionError.
//
// The table is searched from its first row and ends with a row whose
// message is null; each code has exactly one row. Besides the library's own
// codes it names two system codes that only a setting causes: 1319, a
// wrong KREL_SUBSCRIPTION_GROUP, and 206, a cache folder in the
// configuration file or an IPC prefix too long for its place.
#include "base/result_codes.h"


namespace krel {
namespace {

// Turns a result code into fixed English text by a linear search of a constant table. MessageRow
// pairs a code with its text, and ResultCodeMessage walks the pairs until a code matches or the
// closing row is reached. Nothing here changes at run time, so calls need no set-up and no lock.
// The codes are written as plain numbers, so a code added or renumbered in the header needs its
// row edited here by hand.
struct MessageRow {
  ResultCode code;
  // Null only in the closing row. A null in an earlier row would end the search there and hide
  // every row below it.
  const char* message;
};

// The order of the rows does not change what a lookup finds as long as no code appears twice; with
// a duplicate, the upper row would win. New rows go above the closing one.
constexpr MessageRow kMessageTable[] = {
    {0, "No error"},
    {-2001, "The KRELSUBSCRIPTION shared memory already initialized"},
    {-2002, "The KRELSUBSCRIPTION shared memory has not been created"},
    {-2003, "The KRELSUBSCRIPTION shared memory has been created"},
    {-2004, "The KRELSUBSCRIPTION subscriber already initialized"},
    {-2005, "The maximum number of subscribers allowed has been reached"},
    {-2006, "Failed to create subscriber's wakeup event object"},
    {-2007, "The maximum number of record/field pairs allowed has been reached"},
    {-2008, "Failed to set the security descriptor"},
    {-2009, "Failed to open the global mutex for the KRELSUBSCRIPTION shared memory"},
    {-2010, "Failed to CreateFileMapping for the KRELSUBSCRIPTION shared memory"},
    {-2011, "Failed to OpenFileMapping for the KRELSUBSCRIPTION shared memory"},
    {-2012, "Failed to MapViewOfFile for the KRELSUBSCRIPTION shared memory"},
    {-2013, "Failed to UnMapViewOfFile for the KRELSUBSCRIPTION shared memory"},
    {-2014, "Failed to FlushViewOfFile for the KRELSUBSCRIPTION shared memory"},
    {-2015, "Given field id is not being subscribed"},
    {-2016, "Failed to locate field definition in the record's field list"},
    {-2017, "Internal field structure has already been defined"},
    {-2018, "Given record id is not being subscribed"},
    {-2019, "Krel Database has not been initialized or mapped"},
    {-2020, "Record id is invalid"},
    {-2021, "Field id is invalid"},
    {-2022, "Invalid Krel subscription handle"},
    {-2023, "Invalid wakeup event handle"},
    {-2024, "Failed to open process"},
    {-2025, "Krel subscription API does not support apartment thread COM model"},
    {-2026, "Subscriber's cache is not enabled"},
    {-2027, "Global subscription manager has not been initialized"},
    {-2028, "Invalid cache value buffer to be freed"},
    {-2029, "Invalid talven data type. Only DTYPUSTS, DTYPQUSHRT, DTYPQULONG, DTYPQUREAL, DTYPQUDUBL and DTYPQUTEXT are allowed"},
    {-2030, "Update request not supported"},
    {-2031, "Data type is not recognized, possibly corrupted cache file"},
    {-2032, "Failed to convert to a long"},
    {-2033, "Failed to load MORVAL configuration file"},
    {-2034, "Subscription has been terminated because of timeout"},
    {-2035, "Failed to get a display string"},
    {-2036, "Failed to get an IQvQueue interface pointer"},
    {-2037, "No cached data available"},
    {-2038, "Cache data has invalid size"},
    {-2039, "Invalid process ID"},
    {-2040, "Invalid wake up event handle"},
    {-2041, "Krel Subscription API is not enabled, see morval.config"},
    {-2042, "No update available within timeout"},
    {-2043, "The system maximum number of record/field pairs has been exceeded"},
    {-2044, "The subscriber maximum number of record/field pairs has been exceeded"},
    {-2045, "The subscription name exists"},
    {-2046, "The length of subscription name exceeds the limit"},
    {-2047, "The subscription name is not found and cannot reconnect"},
    {-2048, "Failure due to an active process already belongs to the subscription name provided"},
    {-2049, "Failed to obtain a list of active processes"},
    {-2050, "Failed to open an active process"},
    {-2051, "Failed to get the name of active process"},
    {-2052, "An active process is using the subscription name"},
    {-2053, "The record/field id already exists in the subscription"},
    {-2054, "The subscription has already been reconnected"},
    {-2055, "Failed to retrieve saved subscriptions info from file"},
    {-2056, "Failed to open file to save subscription information"},
    {-2057, "Failed to save subscription information to file"},
    {-2058, "Subscription key does not match with Krel database key"},
    {-2059, "Subscription was invalidated"},
    {-2060, "The KRELSUBSCRIPTION shared memory already created by some other process"},
    {-2061, "Failed to convert to a float"},
    {-2062, "Clients with different bitness from the Krel server are not allowed to use subscription"},
    // Linux: system codes that only a setting of the installation causes,
    // told in the table's style so that a user sees what to change.
    {1319, "The group named by KREL_SUBSCRIPTION_GROUP does not exist"},
    {206, "The CacheFilePath of morval.config, or a name made with KREL_IPC_PREFIX, is too long"},
    {0, nullptr},
};

}  // namespace

const char* ResultCodeMessage(ResultCode code) {
  // The loop tests the message and not the code, because 0 is both a real code in the first row
  // and the filler in the closing one. Looking up 0 therefore stops at once with "No error", while
  // -2003 passes three rows and matches the fourth.
  for (const MessageRow* row = kMessageTable; row->message != nullptr; ++row) {
    // The pointer refers to a string literal, so the caller must neither free nor change it.
    if (row->code == code) return row->message;
  }
  // Reached for codes without a row, such as kS_FALSE (1) or kE_POINTER, so a caller that prints
  // the text has to test for null first.
  return nullptr;
}

}  // namespace krel
