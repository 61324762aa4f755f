// The configuration file readers: a table of documents and what each
// reader makes of them, the parser's reach (no file, no network beyond the
// document), and the trace lines. Each row names the fault it would catch.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "KrelSubAPI.h"
#include "api/config_reader.h"
#include "support/child_process.h"
#include "support/child_trace.h"
#include "support/config_documents.h"
#include "support/test_env.h"

namespace {

using krel::test::ChildProcess;
using krel::test::El;
using krel::test::Subs;
using krel::test::WithDtd;
using krel::test::ScopedTempDir;

constexpr int32_t kLoadFailed = -2033;
constexpr int32_t kNotEnabled = -2041;
constexpr int32_t kNoLong = -2032;
constexpr int32_t kPathTooLong = 206;
constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057u);

// What every output holds before a call: a value no row expects, so a
// write the row does not expect shows.
constexpr int32_t kUntouched = -777;
constexpr char kUntouchedByte = 'Z';
// The caller's folder buffer, larger than the 260 bytes a read may write.
constexpr size_t kPathBuffer = 512;

// The texts the files outside the document hold: never in an output.
constexpr char kSecret[] = "TOP-SECRET-7f3a";

// What the outputs hold after a call. cache_path nullopt: untouched.
struct Outputs {
  int32_t max_subscribers = kUntouched;
  int32_t max_record_fields = kUntouched;
  int32_t timeout = kUntouched;
  int32_t cache_file_size = kUntouched;
  std::optional<std::string> cache_path;
  int32_t stop_queuing = kUntouched;
};

const Outputs kNothing{};
Outputs Values(int32_t s, int32_t p, int32_t t, int32_t c, std::string path, int32_t q) {
  return {s, p, t, c, std::move(path), q};
}
const Outputs kDefaults = Values(10, 100, 60, 2048, "", 2097152);
// The numbers stored before a failure; the folder and the rest untouched.
Outputs StoredBefore(int32_t s, int32_t p = kUntouched, int32_t t = kUntouched,
                     int32_t c = kUntouched) {
  Outputs out;
  out.max_subscribers = s;
  out.max_record_fields = p;
  out.timeout = t;
  out.cache_file_size = c;
  return out;
}

enum class Source { kText, kMissing, kFolder, kFifo, kOversized };
enum class Readers { kBoth, kFirst, kSecond };

struct ConfigCase {
  const char* what;
  std::string document;  // "@DIR@" stands for the test's folder
  Readers readers;
  int32_t code;
  Outputs out;  // stop_queuing is checked for the second reader only
  Source source = Source::kText;
  // A nest of entities that the parser may refuse as an amplification
  // (-2033, nothing written) instead of loading it.
  bool parser_may_refuse = false;
};

// `text` inside `depth` nested elements.
std::string Nest(size_t depth, const std::string& text) {
  std::string open, close;
  for (size_t i = 0; i < depth; ++i) {
    open += "<n>";
    close += "</n>";
  }
  return open + text + close;
}

std::string AllSettings(const std::string& path = "/var/cache/krel") {
  return El("MaxSubscribers", "25") + El("MaxRecordFields", "300") + El("Timeout", "15") +
         El("CacheFileSize", "4096") + El("CacheFilePath", path) +
         El("StopQueuingFileSize", "8192");
}

// UTF-16LE with a byte order mark, from UTF-8 of the Basic Multilingual
// Plane.
std::string Utf16Le(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xE0) {
      cp = ((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
      n = 3;
    } else if (c >= 0xC0) {
      cp = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
      n = 2;
    }
    out.push_back(static_cast<char>(cp & 0xFF));
    out.push_back(static_cast<char>(cp >> 8));
    i += n;
  }
  return out;
}

// gzip of <MORVAL><Subscriptions Enabled="yes"><MaxSubscribers>7
// </MaxSubscribers></Subscriptions></MORVAL>: a reader that let the parser
// open the path itself would decompress it and read 7.
const unsigned char kGzipDocument[] = {
    0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xb3, 0xf1, 0xf5, 0x0f,
    0x0a, 0x73, 0xf4, 0xb1, 0xb3, 0x09, 0x2e, 0x4d, 0x2a, 0x4e, 0x2e, 0xca, 0x2c, 0x28,
    0xc9, 0xcc, 0xcf, 0x2b, 0x56, 0x70, 0xcd, 0x4b, 0x4c, 0xca, 0x49, 0x4d, 0xb1, 0x55,
    0xaa, 0x4c, 0x2d, 0x56, 0xb2, 0xb3, 0xf1, 0x4d, 0xac, 0x80, 0xca, 0x27, 0xa5, 0x16,
    0x15, 0xdb, 0x99, 0xdb, 0xe8, 0xa3, 0x89, 0xd8, 0xe8, 0xa3, 0xe8, 0x07, 0xf2, 0xa1,
    0xe6, 0x02, 0x00, 0x09, 0xd1, 0x98, 0x8d, 0x60, 0x00, 0x00, 0x00};

const char kLaughs[] =
    "<!ENTITY lol \"lol\">"
    "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
    "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">"
    "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
    "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
    "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
    "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
    "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
    "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
    "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">";

std::vector<ConfigCase> Cases() {
  const Outputs kAll = Values(25, 300, 15, 4096, "/var/cache/krel", 8192);
  const std::string p259(259, 'p');
  std::vector<ConfigCase> cases = {
      // ---- Files that do not load: nothing is written.
      {"a missing file", "", Readers::kBoth, kLoadFailed, kNothing, Source::kMissing},
      {"a folder", "", Readers::kBoth, kLoadFailed, kNothing, Source::kFolder},
      {"a FIFO, which must not make the read wait for a writer", "", Readers::kBoth,
       kLoadFailed, kNothing, Source::kFifo},
      {"a file over 16 MiB, well-formed but for no configuration", "", Readers::kBoth,
       kLoadFailed, kNothing, Source::kOversized},
      {"an empty file", "", Readers::kBoth, kLoadFailed, kNothing},
      {"text that is not XML", "MaxSubscribers=25\n", Readers::kBoth, kLoadFailed, kNothing},
      {"a document cut short", Subs(AllSettings()).substr(0, 70), Readers::kBoth, kLoadFailed,
       kNothing},
      {"two root elements", Subs("") + "<MORVAL/>", Readers::kBoth, kLoadFailed, kNothing},
      {"a NUL byte after the root, which must not hide what follows it",
       Subs(El("MaxSubscribers", "4")) + std::string(1, '\0') + "<Subscriptions/>",
       Readers::kBoth, kLoadFailed, kNothing},
      {"a byte that is not UTF-8 in a UTF-8 document", Subs(El("CacheFilePath", "/a\xFF")),
       Readers::kBoth, kLoadFailed, kNothing},
      {"an undeclared namespace prefix, which a namespace-aware DOM refuses",
       Subs(El("x:MaxSubscribers", "5")), Readers::kBoth, kLoadFailed, kNothing},
      {"a gzip-compressed document, read as bytes and never decompressed",
       std::string(reinterpret_cast<const char*>(kGzipDocument), sizeof kGzipDocument),
       Readers::kBoth, kLoadFailed, kNothing},

      // ---- The gate: -2041 writes nothing.
      {"no Enabled attribute", Subs(AllSettings(), ""), Readers::kBoth, kNotEnabled, kNothing},
      {"an empty Enabled", Subs(AllSettings(), "Enabled=\"\""), Readers::kBoth, kNotEnabled,
       kNothing},
      {"Enabled true", Subs("", "Enabled=\"true\""), Readers::kBoth, kNotEnabled, kNothing},
      {"Enabled 1", Subs("", "Enabled=\"1\""), Readers::kBoth, kNotEnabled, kNothing},
      {"Enabled on", Subs("", "Enabled=\"on\""), Readers::kBoth, kNotEnabled, kNothing},
      {"Enabled with more after yes", Subs("", "Enabled=\"yes please\""), Readers::kBoth,
       kNotEnabled, kNothing},
      {"Enabled in full-width letters, which lower-casing must not make yes",
       Subs("", "Enabled=\"\xEF\xBD\x99\xEF\xBD\x85\xEF\xBD\x93\""), Readers::kBoth, kNotEnabled,
       kNothing},
      {"Enabled as a child element, not the attribute", Subs(El("Enabled", "yes"), ""),
       Readers::kBoth, kNotEnabled, kNothing},
      {"no Subscriptions element", "<MORVAL><Other Enabled=\"yes\"/></MORVAL>", Readers::kBoth,
       kNotEnabled, kNothing},
      {"another root element", "<Config><Subscriptions Enabled=\"yes\"/></Config>",
       Readers::kBoth, kNotEnabled, kNothing},
      {"the elements in a namespace, which the queries do not name",
       "<MORVAL xmlns=\"urn:x\"><Subscriptions Enabled=\"yes\"/></MORVAL>", Readers::kBoth,
       kNotEnabled, kNothing},
      {"Enabled YES", Subs("", "Enabled=\"YES\""), Readers::kBoth, 0, kDefaults},
      {"Enabled Yes with white space around it", Subs("", "Enabled=\" Yes \""), Readers::kBoth,
       0, kDefaults},
      {"Enabled spelt with a character reference", Subs("", "Enabled=\"&#89;es\""),
       Readers::kBoth, 0, kDefaults},

      // ---- Missing and empty nodes take the defaults.
      {"no settings at all", Subs(""), Readers::kBoth, 0, kDefaults},
      {"every setting empty",
       Subs("<MaxSubscribers/><MaxRecordFields></MaxRecordFields><Timeout/><CacheFileSize/>"
            "<CacheFilePath/><StopQueuingFileSize/>"),
       Readers::kBoth, 0, kDefaults},
      {"every setting only white space or a comment",
       Subs(El("MaxSubscribers", " \n\t ") + El("Timeout", "<!-- 5 -->") +
            El("CacheFilePath", "   ") + El("StopQueuingFileSize", "\r\n")),
       Readers::kBoth, 0, kDefaults},
      {"every setting given", Subs(AllSettings()), Readers::kBoth, 0, kAll},
      // Each setting is its own query: the first node each one finds.
      {"two Subscriptions elements: each query takes its first node",
       "<MORVAL><Subscriptions Enabled=\"yes\">" + El("MaxSubscribers", "1") +
           "</Subscriptions><Subscriptions Enabled=\"yes\">" + El("MaxSubscribers", "2") +
           El("Timeout", "3") + "</Subscriptions></MORVAL>",
       Readers::kBoth, 0, Values(1, 100, 3, 2048, "", 2097152)},

      // ---- Numbers as "%ld" reads them.
      {"a number with words after it", Subs(El("MaxSubscribers", "25 subscribers")),
       Readers::kBoth, 0, Values(25, 100, 60, 2048, "", 2097152)},
      {"hexadecimal, read up to the x", Subs(El("MaxSubscribers", "0x20")), Readers::kBoth, 0,
       Values(0, 100, 60, 2048, "", 2097152)},
      {"negative numbers, stored as they are",
       Subs(El("MaxSubscribers", "-5") + El("CacheFileSize", "-1")), Readers::kBoth, 0,
       Values(-5, 100, 60, -1, "", 2097152)},
      {"a plus sign, white space around, trailing garbage, a fraction, an exponent",
       Subs(El("MaxSubscribers", "+7") + El("MaxRecordFields", " \t\n 42 \r\n") +
            El("Timeout", "12abc") + El("CacheFileSize", "1.5") +
            El("StopQueuingFileSize", "1e9")),
       Readers::kBoth, 0, Values(7, 42, 12, 1, "", 1)},
      {"the ends of 32 bits and many leading zeros",
       Subs(El("MaxSubscribers", "2147483647") + El("MaxRecordFields", "-2147483648") +
            El("Timeout", "0000000000000000000000000012")),
       Readers::kBoth, 0, Values(2147483647, -2147483648, 12, 2048, "", 2097152)},
      {"no number in the first setting: nothing changed", Subs(El("MaxSubscribers", "abc")),
       Readers::kBoth, kNoLong, kNothing},
      {"no number in the third setting: the first two stored, the rest untouched",
       Subs(El("MaxSubscribers", "25") + El("MaxRecordFields", "30") + El("Timeout", "abc") +
            El("CacheFileSize", "9") + El("CacheFilePath", "/c")),
       Readers::kBoth, kNoLong, StoredBefore(25, 30)},
      {"one past the largest 32-bit number, never cut to 32 bits",
       Subs(El("MaxSubscribers", "2147483648")), Readers::kBoth, kNoLong, kNothing},
      {"one past the smallest", Subs(El("MaxSubscribers", "-2147483649")), Readers::kBoth,
       kNoLong, kNothing},
      {"a number beyond 64 bits", Subs(El("MaxSubscribers", "99999999999999999999999")),
       Readers::kBoth, kNoLong, kNothing},
      {"4294967321, which cut to 32 bits would read as 25",
       Subs(El("MaxSubscribers", "4294967321")), Readers::kBoth, kNoLong, kNothing},
      {"a sign alone", Subs(El("MaxSubscribers", "-")), Readers::kBoth, kNoLong, kNothing},
      {"a sign apart from its digits", Subs(El("MaxSubscribers", "- 5")), Readers::kBoth,
       kNoLong, kNothing},
      {"full-width digits", Subs(El("MaxSubscribers", "\xEF\xBC\x92\xEF\xBC\x95")),
       Readers::kBoth, kNoLong, kNothing},
      {"a no-break space, which is not white space to %ld",
       Subs(El("MaxSubscribers", "\xC2\xA0" "25")), Readers::kBoth, kNoLong, kNothing},
      {"no number in the stop-queuing size: the first reader does not read it",
       Subs(El("MaxSubscribers", "25") + El("CacheFilePath", "/c") +
            El("StopQueuingFileSize", "x")),
       Readers::kFirst, 0, Values(25, 100, 60, 2048, "/c", kUntouched)},
      {"no number in the stop-queuing size: the second reader stores all before it",
       Subs(El("MaxSubscribers", "25") + El("CacheFilePath", "/c") +
            El("StopQueuingFileSize", "x")),
       Readers::kSecond, kNoLong, Values(25, 100, 60, 2048, "/c", kUntouched)},

      // ---- The cache folder.
      {"a folder of 259 bytes, the most the region stores",
       Subs(El("CacheFilePath", "/" + p259.substr(1))), Readers::kBoth, 0,
       Values(10, 100, 60, 2048, "/" + p259.substr(1), 2097152)},
      {"a folder of 260 bytes: refused, not cut, and nothing after it read",
       Subs(El("MaxSubscribers", "3") + El("CacheFilePath", "/" + p259) +
            El("StopQueuingFileSize", "5")),
       Readers::kBoth, kPathTooLong, StoredBefore(3, 100, 60, 2048)},
      {"a folder of 258 bytes and one two-byte character: bytes are counted",
       Subs(El("CacheFilePath", p259.substr(1) + "\xC3\xA9")), Readers::kBoth, kPathTooLong,
       StoredBefore(10, 100, 60, 2048)},
      {"a folder of 1000 bytes", Subs(El("CacheFilePath", std::string(1000, 'q'))),
       Readers::kBoth, kPathTooLong, StoredBefore(10, 100, 60, 2048)},
      {"white space around the folder trimmed, inside it kept",
       Subs(El("CacheFilePath", " \n /var/cache/a b\t ")), Readers::kBoth, 0,
       Values(10, 100, 60, 2048, "/var/cache/a b", 2097152)},
      {"the five predefined entities and character references are text",
       Subs(El("CacheFilePath", "/a&amp;b&#47;c&#x2F;&lt;d&gt;&quot;&apos;")), Readers::kBoth,
       0, Values(10, 100, 60, 2048, "/a&b/c/<d>\"'", 2097152)},
      {"elements nested 200 deep inside the folder: their text is the folder's",
       Subs(El("CacheFilePath", "/a" + Nest(200, "/deep") + "/b")), Readers::kBoth, 0,
       Values(10, 100, 60, 2048, "/a/deep/b", 2097152)},
      {"elements nested 100,000 deep: refused, never a stack overflow",
       Subs(El("CacheFilePath", Nest(100000, "/deep"))), Readers::kBoth, kLoadFailed, kNothing},
      {"CDATA is text, a comment is not",
       Subs(El("CacheFilePath", "<![CDATA[/p<q>]]><!-- no -->/r")), Readers::kBoth, 0,
       Values(10, 100, 60, 2048, "/p<q>/r", 2097152)},
      {"UTF-8 text kept byte for byte",
       Subs(El("CacheFilePath", "/var/cache/kr\xC3\xA9l/\xE6\x97\xA5\xE6\x9C\xAC")),
       Readers::kBoth, 0,
       Values(10, 100, 60, 2048, "/var/cache/kr\xC3\xA9l/\xE6\x97\xA5\xE6\x9C\xAC", 2097152)},
      {"an ISO-8859-1 document: its text comes out as UTF-8",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><MORVAL><Subscriptions Enabled=\"yes\">"
       "<CacheFilePath>/kr\xE9l</CacheFilePath></Subscriptions></MORVAL>",
       Readers::kBoth, 0, Values(10, 100, 60, 2048, "/kr\xC3\xA9l", 2097152)},
      {"a UTF-16 document: read as any other, its text as UTF-8",
       Utf16Le(Subs(El("MaxSubscribers", "12") + El("CacheFilePath", "/kr\xC3\xA9l/\xE2\x82\xAC"))),
       Readers::kBoth, 0, Values(12, 100, 60, 2048, "/kr\xC3\xA9l/\xE2\x82\xAC", 2097152)},

      // ---- Document type declarations: the first reader refuses them all.
      {"internal entities", WithDtd("<!ENTITY n \"42\"><!ENTITY e \"/evil\">", ""),
       Readers::kFirst, kLoadFailed, kNothing},
      {"internal entities: a reference adds nothing, text around it stays",
       WithDtd("<!ENTITY n \"42\"><!ENTITY e \"/evil\">",
               El("MaxSubscribers", "1&n;") + El("Timeout", "&n;") +
                   El("CacheFilePath", "/x&e;/y")),
       Readers::kSecond, 0, Values(1, 100, 60, 2048, "/x/y", 2097152)},
      {"Enabled only through an entity", WithDtd("<!ENTITY y \"yes\">", "", "Enabled=\"&y;\""),
       Readers::kSecond, kNotEnabled, kNothing},
      {"an entity that holds a setting's element",
       WithDtd("<!ENTITY s \"<MaxSubscribers>7</MaxSubscribers>\">", "&s;"), Readers::kSecond,
       0, kDefaults},
      {"entities nested three deep",
       WithDtd("<!ENTITY a \"x\"><!ENTITY b \"&a;&a;\"><!ENTITY c \"&b;&b;\">",
               El("CacheFilePath", "/p&c;/q")),
       Readers::kSecond, 0, Values(10, 100, 60, 2048, "/p/q", 2097152)},
      {"a billion laughs", WithDtd(kLaughs, El("CacheFilePath", "/x&lol9;/y")), Readers::kFirst,
       kLoadFailed, kNothing},
      {"a billion laughs", WithDtd(kLaughs, El("CacheFilePath", "/x&lol9;/y")),
       Readers::kSecond, 0, Values(10, 100, 60, 2048, "/x/y", 2097152), Source::kText, true},
      {"a billion laughs in the attribute", WithDtd(kLaughs, "", "Enabled=\"&lol9;\""),
       Readers::kSecond, kNotEnabled, kNothing, Source::kText, true},
      {"an attribute default of the DTD is not applied",
       WithDtd("<!ATTLIST Subscriptions Enabled CDATA \"yes\">", "", ""), Readers::kSecond,
       kNotEnabled, kNothing},
      {"an external entity naming a local file",
       WithDtd("<!ENTITY ext SYSTEM \"file://@DIR@/secret.txt\">",
               El("CacheFilePath", "/a&ext;/b")),
       Readers::kFirst, kLoadFailed, kNothing},
      {"an external entity naming a local file: never read",
       WithDtd("<!ENTITY ext SYSTEM \"file://@DIR@/secret.txt\">",
               El("CacheFilePath", "/a&ext;/b")),
       Readers::kSecond, 0, Values(10, 100, 60, 2048, "/a/b", 2097152)},
      {"an external entity by a relative name", 
       WithDtd("<!ENTITY ext SYSTEM \"secret.txt\">", El("CacheFilePath", "&ext;")),
       Readers::kSecond, 0, kDefaults},
      {"an external entity in an attribute, which XML forbids",
       WithDtd("<!ENTITY ext SYSTEM \"@DIR@/secret.txt\">", "", "Enabled=\"&ext;\""),
       Readers::kSecond, kLoadFailed, kNothing},
      {"an external DTD declaring the entity and the attribute",
       "<!DOCTYPE MORVAL SYSTEM \"@DIR@/secret.dtd\"><MORVAL><Subscriptions>"
       "<CacheFilePath>/a/b</CacheFilePath></Subscriptions></MORVAL>",
       Readers::kSecond, kNotEnabled, kNothing},
      {"an external DTD: its entity is never declared",
       "<!DOCTYPE MORVAL SYSTEM \"@DIR@/secret.dtd\"><MORVAL><Subscriptions Enabled=\"yes\">"
       "<CacheFilePath>/a&leak;/b</CacheFilePath></Subscriptions></MORVAL>",
       Readers::kSecond, 0, Values(10, 100, 60, 2048, "/a/b", 2097152)},
      {"an external parameter entity: never read, so its entity is undefined",
       WithDtd("<!ENTITY % ext SYSTEM \"@DIR@/secret.dtd\"> %ext;",
               El("CacheFilePath", "/a&leak;/b")),
       Readers::kSecond, kLoadFailed, kNothing},
      {"a bare DOCTYPE", "<!DOCTYPE MORVAL>" + Subs("").substr(22), Readers::kFirst,
       kLoadFailed, kNothing},
      {"a bare DOCTYPE", "<!DOCTYPE MORVAL>" + Subs("").substr(22), Readers::kSecond, 0,
       kDefaults},
      {"an XInclude, never processed",
       "<MORVAL xmlns:xi=\"http://www.w3.org/2001/XInclude\"><Subscriptions Enabled=\"yes\">"
       "<CacheFilePath>/a<xi:include href=\"@DIR@/secret.txt\" parse=\"text\"/>/b"
       "</CacheFilePath><xi:include href=\"@DIR@/settings.xml\"/></Subscriptions></MORVAL>",
       Readers::kBoth, 0, Values(10, 100, 60, 2048, "/a/b", 2097152)},
  };
  return cases;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class ConfigReader : public ::testing::Test {
 protected:
  ConfigReader() {
    WriteFile(dir_.path() + "/secret.txt", kSecret);
    WriteFile(dir_.path() + "/secret.dtd",
              std::string("<!ENTITY leak \"") + kSecret +
                  "\"><!ATTLIST Subscriptions Enabled CDATA \"yes\">");
    WriteFile(dir_.path() + "/settings.xml", El("MaxSubscribers", "77"));
  }

  // The path a row's reader opens, made as the row's source says.
  std::string Prepare(const ConfigCase& c, size_t index) {
    const std::string path = dir_.path() + "/morval" + std::to_string(index) + ".config";
    switch (c.source) {
      case Source::kText: WriteFile(path, Replace(c.document, "@DIR@", dir_.path())); break;
      case Source::kMissing: break;
      case Source::kFolder: ::mkdir(path.c_str(), 0700); break;
      case Source::kFifo: ::mkfifo(path.c_str(), 0600); break;
      case Source::kOversized:
        WriteFile(path, Subs(El("MaxSubscribers", "5")) + std::string(16u << 20, ' '));
        break;
    }
    return path;
  }

  ScopedTempDir dir_;
};

struct Call {
  int32_t code;
  int32_t values[5];
  char path[kPathBuffer];
};

Call Read(bool second, const std::string& file) {
  Call call;
  for (int32_t& v : call.values) v = kUntouched;
  std::memset(call.path, kUntouchedByte, sizeof call.path);
  call.code = second ? X_ReadMORVALConfigV2(file.c_str(), &call.values[0], &call.values[1],
                                            &call.values[2], &call.values[3], call.path,
                                            &call.values[4])
                     : X_ReadMORVALConfig(file.c_str(), &call.values[0], &call.values[1],
                                          &call.values[2], &call.values[3], call.path);
  return call;
}

// The same read over the document's bytes, with no path.
Call ReadBytes(bool second, std::string_view bytes) {
  Call call;
  for (int32_t& v : call.values) v = kUntouched;
  std::memset(call.path, kUntouchedByte, sizeof call.path);
  const krel::ConfigOutputs out{&call.values[0], &call.values[1], &call.values[2],
                                &call.values[3], call.path,       &call.values[4]};
  call.code = krel::ReadMorvalConfigBytes(
      bytes, second ? krel::ConfigReaderVersion::kSecond : krel::ConfigReaderVersion::kFirst,
      out);
  return call;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Untouched(const char* path) {
  for (size_t i = 0; i < kPathBuffer; ++i) {
    if (path[i] != kUntouchedByte) return false;
  }
  return true;
}

void Check(const Call& call, const Outputs& want, bool second, const std::string& label) {
  EXPECT_EQ(call.values[0], want.max_subscribers) << label;
  EXPECT_EQ(call.values[1], want.max_record_fields) << label;
  EXPECT_EQ(call.values[2], want.timeout) << label;
  EXPECT_EQ(call.values[3], want.cache_file_size) << label;
  if (second) {
    EXPECT_EQ(call.values[4], want.stop_queuing) << label;
  }
  if (!want.cache_path) {
    EXPECT_TRUE(Untouched(call.path)) << label << ": the folder buffer was written";
    return;
  }
  const size_t length = strnlen(call.path, kPathBuffer);
  ASSERT_LT(length, 260u) << label << ": no NUL within 260 bytes";
  EXPECT_EQ(std::string(call.path, length), *want.cache_path) << label;
  // Nothing past the NUL: the read writes the text and its NUL only.
  EXPECT_TRUE(std::all_of(call.path + length + 1, call.path + kPathBuffer,
                          [](char b) { return b == kUntouchedByte; }))
      << label << ": bytes past the NUL were written";
}

TEST_F(ConfigReader, TableOfDocuments) {
  const std::vector<ConfigCase> cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const ConfigCase& c = cases[i];
    const std::string file = Prepare(c, i);
    for (const bool second : {false, true}) {
      if (c.readers == (second ? Readers::kFirst : Readers::kSecond)) continue;
      const std::string label =
          std::string(second ? "V2" : "V1") + " row " + std::to_string(i) + ": " + c.what;
      const Call call = Read(second, file);
      EXPECT_EQ(std::string(call.path, strnlen(call.path, kPathBuffer)).find(kSecret),
                std::string::npos)
          << label;
      if (c.parser_may_refuse && call.code == kLoadFailed) {
        Check(call, kNothing, second, label + " (refused)");
        continue;
      }
      EXPECT_EQ(call.code, c.code) << label;
      Check(call, c.out, second, label);
      // The bytes of a regular file read without their path come out the
      // same, to the last byte of every output.
      if (c.source == Source::kText || c.source == Source::kOversized) {
        const Call bytes = ReadBytes(second, FileBytes(file));
        EXPECT_EQ(bytes.code, call.code) << label << " (from memory)";
        EXPECT_EQ(std::memcmp(bytes.values, call.values, sizeof call.values), 0)
            << label << " (from memory)";
        EXPECT_EQ(std::memcmp(bytes.path, call.path, sizeof call.path), 0)
            << label << " (from memory)";
      }
    }
  }
}

// A NULL where the reader needs a place is refused before the file is
// opened, and nothing is written.
TEST_F(ConfigReader, NullArgumentsAreRefusedAndNothingIsWritten) {
  const std::string file = dir_.path() + "/morval.config";
  WriteFile(file, Subs(AllSettings()));
  int32_t v[5] = {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
  char path[kPathBuffer];
  std::memset(path, kUntouchedByte, sizeof path);
  const char* f = file.c_str();
  EXPECT_EQ(X_ReadMORVALConfig(nullptr, &v[0], &v[1], &v[2], &v[3], path), kInvalidArg);
  EXPECT_EQ(X_ReadMORVALConfig(f, &v[0], &v[1], nullptr, &v[3], path), kInvalidArg);
  EXPECT_EQ(X_ReadMORVALConfig(f, &v[0], &v[1], &v[2], &v[3], nullptr), kInvalidArg);
  EXPECT_EQ(X_ReadMORVALConfigV2(f, nullptr, &v[1], &v[2], &v[3], path, &v[4]), kInvalidArg);
  EXPECT_EQ(X_ReadMORVALConfigV2(f, &v[0], &v[1], &v[2], &v[3], path, nullptr), kInvalidArg);
  for (int32_t x : v) EXPECT_EQ(x, kUntouched);
  EXPECT_TRUE(Untouched(path));
  // The same file reads with every place given.
  EXPECT_EQ(X_ReadMORVALConfigV2(f, &v[0], &v[1], &v[2], &v[3], path, &v[4]), 0);
  EXPECT_STREQ(path, "/var/cache/krel");
}

// The path-free entry reads exactly the bytes it is given: none past the
// end (a heap buffer with no terminator, which the sanitizer build
// watches), a NUL inside is the document's own byte and refused, and an
// empty view with no data at all loads nothing.
TEST(ConfigReaderBytes, ReadsExactlyTheBytesGiven) {
  const std::string document = Subs(El("MaxSubscribers", "31"));
  const std::vector<char> exact(document.begin(), document.end());
  Call call = ReadBytes(true, std::string_view(exact.data(), exact.size()));
  ASSERT_EQ(call.code, 0);
  EXPECT_EQ(call.values[0], 31);
  // A view that ends inside the root's end tag is a truncated document,
  // though the bytes after it would complete it.
  call = ReadBytes(true, std::string_view(exact.data(), exact.size() - 3));
  EXPECT_EQ(call.code, kLoadFailed);
  EXPECT_EQ(call.values[0], kUntouched);
  EXPECT_EQ(ReadBytes(true, document + std::string(1, '\0') + "<x/>").code, kLoadFailed);
  const krel::ConfigOutputs none_written{&call.values[0], &call.values[1], &call.values[2],
                                         &call.values[3], call.path, &call.values[4]};
  EXPECT_EQ(krel::ReadMorvalConfigBytes(std::string_view(), krel::ConfigReaderVersion::kFirst,
                                        none_written),
            kLoadFailed);
}

// ---- Documents that name the network. The reader runs in a child so that
// a parser that did connect (and then waited for an answer that never
// comes) fails the test instead of hanging it.

// Listens on 127.0.0.1 at a port of the system's choice.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      port_ = 0;
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // Whether anyone connected since the listener was made.
  bool Connected() const {
    const int accepted = ::accept(fd_, nullptr, nullptr);
    if (accepted >= 0) ::close(accepted);
    return accepted >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Reads each file named in args with both readers; prints one line of
// codes and the folder text per file.
KREL_CHILD_MAIN(ReadConfigFiles) {
  for (const std::string& file : args) {
    const Call first = Read(false, file);
    const Call second = Read(true, file);
    std::printf("%d %d [%.*s]\n", first.code, second.code,
                static_cast<int>(strnlen(second.path, 260)),
                Untouched(second.path) ? "" : second.path);
  }
  std::fflush(stdout);
  return 0;
}

TEST_F(ConfigReader, DocumentsNamingTheNetworkNeverReachIt) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port());
  struct NetCase {
    const char* what;
    std::string document;
    const char* expected;  // "V1 V2 [folder]"
  };
  const NetCase cases[] = {
      {"an external DTD", "<!DOCTYPE MORVAL SYSTEM \"" + url + "/m.dtd\">" + Subs("").substr(22),
       "-2033 0 []"},
      {"an external entity",
       WithDtd("<!ENTITY e SYSTEM \"" + url + "/e.txt\">", El("CacheFilePath", "/a&e;")),
       "-2033 0 [/a]"},
      {"an external parameter entity",
       WithDtd("<!ENTITY % p SYSTEM \"" + url + "/p.dtd\"> %p;", El("CacheFilePath", "/a")),
       "-2033 0 [/a]"},
      {"an XInclude",
       "<MORVAL xmlns:xi=\"http://www.w3.org/2001/XInclude\"><Subscriptions Enabled=\"yes\">"
       "<xi:include href=\"" + url + "/i.xml\"/></Subscriptions></MORVAL>",
       "0 0 []"},
  };
  std::vector<std::string> files;
  for (size_t i = 0; i < std::size(cases); ++i) {
    files.push_back(dir_.path() + "/net" + std::to_string(i) + ".config");
    WriteFile(files.back(), cases[i].document);
  }
  ChildProcess child("ReadConfigFiles", files);
  for (const NetCase& c : cases) EXPECT_EQ(child.ReadLine(10000), c.expected) << c.what;
  EXPECT_EQ(child.Wait(10000), 0) << "the reader did not finish";
  EXPECT_FALSE(listener.Connected()) << "a reader connected to the network";
}

// A terminal named as the configuration file: refused, and never opened.
// A server started as a daemon leads a session with no controlling
// terminal; opening one without O_NOCTTY would make it the session's
// terminal, so a hang-up there would later end the server. The child leads
// a new session and, after the read, must still have no terminal.
KREL_CHILD_MAIN(ReadTerminalAsConfig) {
  (void)args;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 20;
  const std::string terminal = ::ptsname(master);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setsid() < 0) ::_exit(21);
    const int first = Read(false, terminal).code;
    const int second = Read(true, terminal).code;
    if (first != kLoadFailed || second != kLoadFailed) ::_exit(22);
    const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY);
    ::_exit(tty >= 0 ? 23 : 0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 24;
  return WEXITSTATUS(status);
}

TEST_F(ConfigReader, ATerminalIsRefusedAndNeverBecomesTheCallersTerminal) {
  ChildProcess child("ReadTerminalAsConfig");
  EXPECT_EQ(child.Wait(10000), 0)
      << "20: no pseudo-terminal; 22: not refused as unloadable; 23: the read made the "
         "terminal the caller's own";
}

// ---- Trace lines.

std::vector<std::string> LogTexts(const std::string& log) {
  std::vector<std::string> texts;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // user (tid) date time text
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    texts.push_back(at == std::string::npos ? line : line.substr(at + 1));
  }
  return texts;
}

TEST_F(ConfigReader, TraceLinesFrameEachCallAndNameItsFailure) {
  const std::string good = dir_.path() + "/good.config";
  const std::string dtd = dir_.path() + "/dtd.config";
  const std::string off = dir_.path() + "/off.config";
  WriteFile(good, Subs(""));
  WriteFile(dtd, WithDtd("", ""));
  WriteFile(off, Subs("", "Enabled=\"no\""));
  krel::test::ChildTrace trace(/*information=*/true);
  ChildProcess child("ReadConfigFiles", {good, dtd, off});
  EXPECT_EQ(child.ReadLine(), "0 0 []");
  EXPECT_EQ(child.ReadLine(), "-2033 0 []");
  EXPECT_EQ(child.ReadLine(), "-2041 -2041 []");
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(LogTexts(trace.LogOf(child.pid())),
            (std::vector<std::string>{
                "Entering X_ReadMORVALConfig: S_OK",
                "Leaving X_ReadMORVALConfig: S_OK",
                "Entering X_ReadMORVALConfigV2: S_OK",
                "Leaving X_ReadMORVALConfigV2: S_OK",
                "Entering X_ReadMORVALConfig: S_OK",
                "X_ReadMORVALConfig - : Failed to load MORVAL configuration file",
                "Leaving X_ReadMORVALConfig: S_OK",
                "Entering X_ReadMORVALConfigV2: S_OK",
                "Leaving X_ReadMORVALConfigV2: S_OK",
                "Entering X_ReadMORVALConfig: S_OK",
                "X_ReadMORVALConfig - : Krel Subscription API is not enabled, see morval.config",
                "Leaving X_ReadMORVALConfig: S_OK",
                "Entering X_ReadMORVALConfigV2: S_OK",
                "X_ReadMORVALConfigV2 - : Krel Subscription API is not enabled, see morval.config",
                "Leaving X_ReadMORVALConfigV2: S_OK",
            }));
}

}  // namespace
