// The configuration readers beside other users of the XML parser: a
// program that switched the parser's process-wide defaults to loading and
// substituting everything, and installed its own entity loader and error
// handlers, still gets a reader that loads nothing, expands nothing and
// reports nothing; and readers on many threads at once each get their own
// file's values. Each test would catch a reader that inherits the
// parser's global defaults or keeps state between calls.
#include <gtest/gtest.h>

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "KrelSubAPI.h"
#include "support/child_process.h"
#include "support/config_documents.h"
#include "support/test_env.h"

namespace {

using krel::test::ChildProcess;
using krel::test::El;
using krel::test::Subs;
using krel::test::WithDtd;

constexpr char kSecret[] = "TOP-SECRET-51c2";

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What one read gave, as one line: the code, the first number and the
// folder.
std::string ReadLine(bool second, const std::string& file) {
  int32_t v[5] = {-1, -1, -1, -1, -1};
  char path[512] = "untouched";
  const int32_t code =
      second ? X_ReadMORVALConfigV2(file.c_str(), &v[0], &v[1], &v[2], &v[3], path, &v[4])
             : X_ReadMORVALConfig(file.c_str(), &v[0], &v[1], &v[2], &v[3], path);
  return std::to_string(code) + " " + std::to_string(v[0]) + " [" +
         std::string(path, strnlen(path, 260)) + "]";
}

std::atomic<int> g_loader_calls{0};

// An entity loader that would hand every external reference the secret.
xmlParserInputPtr SecretLoader(const char*, const char*, xmlParserCtxtPtr context) {
  ++g_loader_calls;
  return xmlNewStringInputStream(context, reinterpret_cast<const xmlChar*>(kSecret));
}

// Error handlers that would put every parser message into the output.
void LoudGeneric(void*, const char*, ...) { std::fputs("generic error handler called\n", stdout); }
#if LIBXML_VERSION >= 21200
void LoudStructured(void*, const xmlError*) {
#else
void LoudStructured(void*, xmlErrorPtr) {
#endif
  std::fputs("structured error handler called\n", stdout);
}

// Reads each file with both readers, one line each; with "hostile" first,
// after switching every parser default a reader could inherit.
KREL_CHILD_MAIN(ReadUnderParserDefaults) {
  size_t first = 0;
  if (!args.empty() && args[0] == "hostile") {
    first = 1;
    // The old global switches, deprecated in newer parsers but still
    // honoured by any context made from the defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    xmlSubstituteEntitiesDefault(1);
    xmlLoadExtDtdDefaultValue = XML_DETECT_IDS | XML_COMPLETE_ATTRS;
    xmlDoValidityCheckingDefaultValue = 1;
    xmlKeepBlanksDefault(0);
#pragma GCC diagnostic pop
    xmlSetExternalEntityLoader(SecretLoader);
    xmlSetGenericErrorFunc(nullptr, LoudGeneric);
    xmlSetStructuredErrorFunc(nullptr, LoudStructured);
  }
  for (size_t i = first; i < args.size(); ++i) {
    std::printf("%s | %s\n", ReadLine(false, args[i]).c_str(), ReadLine(true, args[i]).c_str());
  }
  std::printf("loader calls %d\n", g_loader_calls.load());
  std::fflush(stdout);
  return 0;
}

TEST(ConfigReaderIsolation, TheParsersGlobalDefaultsAndHandlersChangeNothing) {
  krel::test::ScopedTempDir dir;
  const std::string secret_file = dir.path() + "/secret.txt";
  const std::string secret_dtd = dir.path() + "/secret.dtd";
  WriteFile(secret_file, kSecret);
  WriteFile(secret_dtd, std::string("<!ENTITY leak \"") + kSecret +
                            "\"><!ATTLIST Subscriptions Enabled CDATA \"yes\">");
  const struct {
    const char* what;
    std::string document;
    const char* expected;  // "V1 line | V2 line"
  } cases[] = {
      {"an internal entity",
       WithDtd("<!ENTITY e \"/evil\"><!ENTITY n \"42\">",
               El("MaxSubscribers", "1&n;") + El("CacheFilePath", "/x&e;/y")),
       "-2033 -1 [untouched] | 0 1 [/x/y]"},
      {"an external entity naming a file",
       WithDtd("<!ENTITY ext SYSTEM \"file://" + secret_file + "\">",
               El("CacheFilePath", "/a&ext;/b")),
       "-2033 -1 [untouched] | 0 10 [/a/b]"},
      {"an external DTD with an entity and an attribute default",
       "<!DOCTYPE MORVAL SYSTEM \"" + secret_dtd +
           "\"><MORVAL><Subscriptions><CacheFilePath>/a&leak;/b</CacheFilePath>"
           "</Subscriptions></MORVAL>",
       "-2033 -1 [untouched] | -2041 -1 [untouched]"},
      {"white space around a number, which dropping blanks must not change",
       Subs(El("MaxSubscribers", "\n  7\n") + El("CacheFilePath", " /c ")),
       "0 7 [/c] | 0 7 [/c]"},
      {"a document that is not well-formed", Subs(El("MaxSubscribers", "7")).substr(0, 50),
       "-2033 -1 [untouched] | -2033 -1 [untouched]"},
  };
  std::vector<std::string> files;
  for (size_t i = 0; i < std::size(cases); ++i) {
    files.push_back(dir.path() + "/c" + std::to_string(i) + ".config");
    WriteFile(files.back(), cases[i].document);
  }
  for (const bool hostile : {false, true}) {
    std::vector<std::string> args = files;
    if (hostile) args.insert(args.begin(), "hostile");
    ChildProcess child("ReadUnderParserDefaults", args);
    for (const auto& c : cases) {
      EXPECT_EQ(child.ReadLine(), c.expected) << c.what << (hostile ? " (hostile defaults)" : "");
    }
    EXPECT_EQ(child.ReadLine(), "loader calls 0") << (hostile ? "hostile defaults" : "");
    EXPECT_EQ(child.Wait(), 0);
  }
}

// Readers on several threads at once, each over its own file: every read
// gives its own file's values.
TEST(ConfigReaderIsolation, ReadersOnManyThreadsEachGetTheirOwnValues) {
  krel::test::ScopedTempDir dir;
  constexpr int kThreads = 8;
  constexpr int kReads = 100;
  std::vector<std::string> files;
  for (int t = 0; t < kThreads; ++t) {
    files.push_back(dir.path() + "/t" + std::to_string(t) + ".config");
    // Odd threads' files carry a document type, which only V2 loads.
    const std::string body = El("MaxSubscribers", std::to_string(100 + t)) +
                             El("CacheFilePath", "/cache/" + std::to_string(t));
    WriteFile(files.back(), t % 2 == 0 ? Subs(body) : WithDtd("<!ENTITY e \"x\">", body));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string good =
          "0 " + std::to_string(100 + t) + " [/cache/" + std::to_string(t) + "]";
      const std::string v1 = t % 2 == 0 ? good : "-2033 -1 [untouched]";
      for (int i = 0; i < kReads; ++i) {
        if (ReadLine(false, files[t]) != v1 || ReadLine(true, files[t]) != good) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
