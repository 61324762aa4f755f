// The lines of the region dump, each from a copy of what it shows.
//
// The dump copies a slice of the region under the region mutex into the
// structs below, resolving every based offset to the slot it names while
// the header that gives the slots' places is known to be sound; these
// functions then print from the copies alone, after the mutex is given
// back. The formats are fixed: labels are padded to a column (24 in the
// header, 20 in the record entries but for "First Field Entry", 26 in the
// subscriber and field slots), every value is a 32-bit "%d" unless noted,
// and a based offset is shown as the number of the field slot it names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "region/region_layout.h"

namespace krel::dump {

// A based offset as read, with the field slot it names: -1 when it names
// none (it is 0, or, in a damaged region, not the start of a field slot).
struct Link {
  BasedOffset offset;
  int32_t slot;
};

struct RecordCopy {
  int32_t record_id;
  int16_t subscriber_counter;
  Link first_field;
};

struct SubscriberCopy {
  int32_t index;
  KrelSubscriberStruct slot;
  Link first_field;
};

struct FieldCopy {
  int32_t index;
  KrelFieldStruct slot;
  Link next;
  Link same;
  Link sub_next;
};

// 75 asterisks, and 74.
void PrintLongSeparator(std::FILE* out);
void PrintShortSeparator(std::FILE* out);

// The header section's title and its nineteen fields.
void PrintHeader(std::FILE* out, const KrelSubscriptionHeader& header);

// A section's title: `format` is its "...: Begin=%d, End=%d, Size=%d\n\n"
// with the section's first and last byte; the size is End - Begin + 1.
void PrintSectionTitle(std::FILE* out, const char* format, uint32_t begin, uint32_t end);

void PrintRecord(std::FILE* out, const RecordCopy& record);
void PrintSubscriber(std::FILE* out, const SubscriberCopy& subscriber);
void PrintField(std::FILE* out, const FieldCopy& field);

// One subscriber bitmap word: "Entry %d: %8x\n".
void PrintSubscriberBitmapWord(std::FILE* out, uint32_t index, uint32_t word);
// Field bitmap word `index` in its row of eight: the row's number before
// its first word, a line feed after its eighth.
void PrintFieldBitmapWord(std::FILE* out, uint32_t index, uint32_t word);

// The time text of a LastReadTime: the DATE, rounded to whole seconds, in
// the local time zone as "month/day/year hour:minute:second.000"; the year
// has four digits. "Undefined" when the DATE names no calendar time.
// Writes at most `size` bytes, always terminated.
void FormatLastReadTime(double date, char* text, size_t size);

// Why a header does not describe a region mapped in `mapped_size` bytes,
// naming the first field that is wrong; false, with text untouched, when
// this finds nothing wrong.
bool DescribeHeaderDamage(const KrelSubscriptionHeader& header, uint64_t mapped_size,
                          char* text, size_t size);

}  // namespace krel::dump
