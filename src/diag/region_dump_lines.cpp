// The region dump's line formats. A text read from the region is printed
// no further than its field: the region is shared memory any process may
// have written, so its texts are not trusted to end in a NUL.
#include "diag/region_dump_lines.h"

#include <cstring>

#include "api/time_conversions.h"
#include "platform/clock.h"
#include "region/region_geometry.h"

namespace krel::dump {
namespace {

// The length of a text field's content: up to its first NUL, or the whole
// field.
int FieldTextLength(const char* field, size_t size) {
  // The result becomes the precision of a "%.*s", which takes an int and also stops printf from
  // reading further. A field filled to its last byte with no NUL is printed whole, and one that
  // starts with a NUL prints as nothing.
  return static_cast<int>(strnlen(field, size));
}

// Keeps every value in the signed "%d" form of the dump, so anything above 2147483647 shows as
// negative: 4294967295 prints as -1.
int32_t AsInt(uint32_t value) { return static_cast<int32_t>(value); }

// `label`, then the slot a based offset names, "NULL" for 0, or, for an
// offset that names no slot (a damaged region), the offset itself.
void PrintLink(std::FILE* out, const char* label, const Link& link) {
  // Zero must be tested before the slot, because slot is -1 both for a zero offset and for a
  // damaged one. The other order would report an empty link as damage.
  if (link.offset == 0) {
    std::fprintf(out, "%sNULL\n", label);
  } else if (link.slot < 0) {
    // Printed unsigned, unlike the dump's other offsets, so a large bad offset keeps its real
    // value instead of turning negative.
    std::fprintf(out, "%soffset %u names no field slot\n", label, link.offset);
  } else {
    std::fprintf(out, "%s%d\n", label, link.slot);
  }
}

}  // namespace

void PrintLongSeparator(std::FILE* out) {
  std::fputs("***************************************************************************\n",
             out);
}

void PrintShortSeparator(std::FILE* out) {
  std::fputs("**************************************************************************\n",
             out);
}

void PrintHeader(std::FILE* out, const KrelSubscriptionHeader& h) {
  // The header runs from byte 0 up to the record array, so the array's offset is also the header's
  // size. Nothing is checked here: an offset of 0 wraps and shows as End=-1, Size=0.
  std::fprintf(out, "Subscription Header: Begin=%d, End=%d, Size=%d\n\n", 0,
               AsInt(h.RecordArrayPointer - 1), AsInt(h.RecordArrayPointer));
  std::fprintf(out, "Version                 : %d\n", h.Version);
  std::fprintf(out, "Cached Location         : *%.*s*\n",
               FieldTextLength(h.CachedLocation, sizeof h.CachedLocation), h.CachedLocation);
  std::fprintf(out, "key                     : %d.%d\n", h.Key.Seconds, h.Key.Microseconds);
  // The limits go through AsInt here but are printed unsigned by DescribeHeaderDamage, so one
  // damaged limit can read -1 in this line and 4294967295 in the other.
  std::fprintf(out, "Max Subscribers         : %d\n", AsInt(h.MaxSubscribers));
  std::fprintf(out, "Max RecordField Pairs   : %d\n", AsInt(h.MaxRecordFieldPairs));
  std::fprintf(out, "Total Subscribers       : %d\n", h.TotalSubscribers);
  std::fprintf(out, "Total RecordField Pairs : %d\n", h.TotalRecordFieldPairs);
  std::fprintf(out, "Total Reserved Mem      : %d\n", AsInt(h.TotalReservedMem));
  std::fprintf(out, "Total Committed Mem     : %d\n", h.TotalCommittedMem);
  std::fprintf(out, "Next Subscriber Index   : %d\n", h.NextSubscriberIndex);
  std::fprintf(out, "Subscriber BitsMap Ptr  : %d\n", AsInt(h.SubscriberBitsMapPtr));
  std::fprintf(out, "Subscriber List Pointer : %d\n", AsInt(h.SubscriberListPointer));
  std::fprintf(out, "Next Field Index        : %d\n", h.NextFieldIndex);
  std::fprintf(out, "Field BitsMap Pointer   : %d\n", AsInt(h.FieldBitsMapPointer));
  std::fprintf(out, "Field List Pointer      : %d\n", AsInt(h.FieldListPointer));
  std::fprintf(out, "CachedFileSize          : %d\n", AsInt(h.CachedFileSize));
  std::fprintf(out, "Timeout                 : %d\n", AsInt(h.Timeout));
  std::fprintf(out, "StopQueuingFileSize     : %d\n", AsInt(h.StopQueuingFileSize));
  std::fprintf(out, "Record Array Pointer    : %d\n", AsInt(h.RecordArrayPointer));
}

void PrintSectionTitle(std::FILE* out, const char* format, uint32_t begin, uint32_t end) {
  // The format string is the argument itself, so it must be a constant of the program that takes
  // exactly three ints, never text from the region. Both ends are inclusive: 100 and 199 give 100,
  // and an empty section passed as 100 and 99 gives 0.
  std::fprintf(out, format, AsInt(begin), AsInt(end), AsInt(end - begin + 1));
}

void PrintRecord(std::FILE* out, const RecordCopy& record) {
  std::fprintf(out, "RecordId            : %d\n", record.record_id);
  std::fprintf(out, "Subscriber Counter  : %d\n", record.subscriber_counter);
  PrintLink(out, "First Field Entry         : ", record.first_field);
  // PrintLink has already ended its own line, so this adds the blank line that separates entries.
  std::fputs("\n", out);
}

void PrintSubscriber(std::FILE* out, const SubscriberCopy& subscriber) {
  const KrelSubscriberStruct& s = subscriber.slot;
  char time_text[64];
  // Copied out: the slot is packed to 4 bytes, so the double may be
  // misaligned.
  double last_read;
  std::memcpy(&last_read, &s.LastReadTime, sizeof last_read);
  FormatLastReadTime(last_read, time_text, sizeof time_text);
  std::fprintf(out, "Index                     : %d\n", subscriber.index);
  std::fprintf(out, "Executable Name           : *%.*s*\n",
               FieldTextLength(s.ExecutableName, sizeof s.ExecutableName), s.ExecutableName);
  std::fprintf(out, "Subscriber Name           : *%.*s*\n",
               FieldTextLength(s.SubscriberName, sizeof s.SubscriberName), s.SubscriberName);
  std::fprintf(out, "Last Read Time            : %s\n", time_text);
  std::fprintf(out, "ProcessId                 : %d\n", s.ProcessId);
  std::fprintf(out, "Wakeup Event Handle       : %d\n", AsInt(s.WakeupEventHandle));
  // Uses the link resolved when the slot was copied, not the raw offset in the slot: by now the
  // mutex is given back and the region may have moved on.
  PrintLink(out, "First Field Entry         : ", subscriber.first_field);
  std::fprintf(out, "Timeout                   : %d mins\n", s.Timeout);
  std::fprintf(out, "Total Record&Field        : %d\n", s.TotalRecordField);
  std::fprintf(out, "State                     : %d\n", s.State);
  std::fprintf(out, "Is Cache On               : %d\n", s.IsCacheOn);
  std::fprintf(out, "Need to Wake Up           : %d\n\n", s.NeedToWakeUp);
}

void PrintField(std::FILE* out, const FieldCopy& field) {
  const KrelFieldStruct& f = field.slot;
  std::fprintf(out, "Index                     : %d\n", field.index);
  std::fprintf(out, "Record Id                 : %d\n", f.RecordId);
  // With no width the 0 flag pads nothing: 10 prints as "a" and -1 as "ffffffff".
  std::fprintf(out, "Field Id                  : %0x\n", static_cast<uint32_t>(f.FieldId));
  std::fprintf(out, "Subscriber Index          : %d\n", f.SubscriberIndex);
  PrintLink(out, "Next Pointer              : ", field.next);
  PrintLink(out, "Same Pointer              : ", field.same);
  PrintLink(out, "Sub Next Pointer          : ", field.sub_next);
  std::fprintf(out, "Updated                   : %d\n", f.Updated);
  std::fprintf(out, "QualityRequired           : %d\n\n", f.QualityRequired);
}

void PrintSubscriberBitmapWord(std::FILE* out, uint32_t index, uint32_t word) {
  std::fprintf(out, "Entry %d: %8x\n", AsInt(index), word);
}

void PrintFieldBitmapWord(std::FILE* out, uint32_t index, uint32_t word) {
  // Row breaks depend on the index alone, so whole rows must be passed in ascending order: index 8
  // writes "0008: " first and index 15 ends that line. A last row of fewer than eight words gets
  // no line feed here.
  if (index % 8 == 0) std::fprintf(out, "%04d: ", AsInt(index));
  std::fprintf(out, "%8x ", word);
  if (index % 8 == 7) std::fputs("\n", out);
}

void FormatLastReadTime(double date, char* text, size_t size) {
  platform::SystemTime utc{};
  platform::SystemTime local{};
  // The local conversion runs only once the first has filled utc; a failure of either gives the
  // same text.
  if (!VariantTimeToSystemTime(date, &utc) || !platform::UtcToLocal(utc, &local)) {
    std::snprintf(text, size, "Undefined");
    return;
  }
  std::snprintf(text, size, "%02d/%02d/%02d %02d:%02d:%02d.%03d", local.month, local.day,
                local.year, local.hour, local.minute, local.second, local.milliseconds);
}

bool DescribeHeaderDamage(const KrelSubscriptionHeader& h, uint64_t mapped_size, char* text,
                          size_t size) {
  // The checks run from the most basic field to the derived ones and stop at the first mismatch,
  // so the text names one cause rather than its consequences.
  if (h.Version != kRegionVersion) {
    std::snprintf(text, size, "Version is %d, not %d", h.Version, kRegionVersion);
    return true;
  }
  if (h.RecordArrayPointer != kHeaderSize) {
    std::snprintf(text, size, "Record Array Pointer is %u, not %u", h.RecordArrayPointer,
                  kHeaderSize);
    return true;
  }
  const RegionGeometry g = ComputeRegionGeometry(h.MaxSubscribers, h.MaxRecordFieldPairs);
  // The size is compared in 64 bits, before the table below is built, so limits whose size does
  // not fit the header's 32-bit fields are refused instead of wrapping. A mapping larger than
  // needed is accepted.
  if (g.total_size > UINT32_MAX || g.total_size > mapped_size) {
    std::snprintf(text, size,
                  "Max Subscribers %u and Max RecordField Pairs %u need %llu bytes, "
                  "%llu are mapped",
                  h.MaxSubscribers, h.MaxRecordFieldPairs,
                  static_cast<unsigned long long>(g.total_size),
                  static_cast<unsigned long long>(mapped_size));
    return true;
  }
  // The names repeat PrintHeader's labels, so a reader can find the line meant. The expected
  // offsets stay 64-bit, so the comparison truncates nothing.
  const struct {
    const char* name;
    uint32_t value;
    uint64_t expected;
  } fields[] = {
      {"Total Reserved Mem", h.TotalReservedMem, g.total_size},
      {"Subscriber BitsMap Ptr", h.SubscriberBitsMapPtr, g.subscriber_bitmap},
      {"Subscriber List Pointer", h.SubscriberListPointer, g.subscriber_slots},
      {"Field BitsMap Pointer", h.FieldBitsMapPointer, g.field_bitmap},
      {"Field List Pointer", h.FieldListPointer, g.field_slots},
  };
  for (const auto& f : fields) {
    if (f.value == f.expected) continue;
    std::snprintf(text, size, "%s is %u, not %llu as the limits give", f.name, f.value,
                  static_cast<unsigned long long>(f.expected));
    return true;
  }
  // Only the layout has been checked by now. The counters and next indices, such as
  // TotalSubscribers and NextFieldIndex, were not looked at and must not be used as loop bounds on
  // the strength of this result.
  return false;
}

}  // namespace krel::dump
