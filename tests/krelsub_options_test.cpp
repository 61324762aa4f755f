// The krelsub tool's reading of its arguments and the checks it makes
// before it calls the library: each refusal must say what was wrong, each
// accepted value must arrive unchanged, and the region's size must be
// worked out as the library lays the region out, so that limits that cannot
// fit are refused before anything is made.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "logic/arg_list.h"
#include "logic/demo_options.h"
#include "logic/region_size.h"
#include "logic/server_options.h"
#include "logic/subscription_name.h"
#include "region/region_geometry.h"

namespace {

// Brackets around each argument keep empty ones and those with spaces apart in a failure message:
// "--name" and "x y" come out as [--name][x y].
std::string Shown(const std::vector<const char*>& args) {
  std::string text;
  for (const char* a : args) text += std::string("[") + a + "]";
  return text;
}

// The loop below sets up a small command line of its own: --rate from 0 to 1000, --name of at most
// 5 bytes and one word N from 1 to 9. The rows also fix how a leading dash is read: "-x" is an
// unknown option, while "-5" counts as a bad value for N, so a user who types a negative number is
// told the range.
TEST(KrelsubOptions, ArgListTakesBothOptionFormsAndSaysWhatIsWrong) {
  struct Case {
    std::vector<const char*> args;
    // Empty in an accepted row means that --rate was not given and the variable must keep its
    // starting value.
    std::optional<uint32_t> rate;     // what --rate gave, when accepted
    std::optional<std::string> word;  // what the word gave, as text
    const char* error;                // nullptr when accepted
  };
  // Each row would catch a form not taken, a value taken from the wrong
  // place, a range not checked or a message that names the wrong thing.
  const Case cases[] = {
      {{"--rate", "5"}, 5u, {}, nullptr},
      {{"--rate=5"}, 5u, {}, nullptr},
      {{"7", "--rate", "0"}, 0u, "7", nullptr},
      {{"--rate", "1000"}, 1000u, {}, nullptr},
      {{"--rate", "1001"}, {}, {}, "--rate must be a whole number from 0 to 1,000, not '1001'"},
      {{"--rate"}, {}, {}, "--rate needs a number"},
      {{"--rate="}, {}, {}, "--rate must be a whole number from 0 to 1,000, not ''"},
      {{"--rate", "-1"}, {}, {}, "--rate must be a whole number from 0 to 1,000, not '-1'"},
      {{"--rates", "1"}, {}, {}, "unknown option '--rates'"},
      {{"-x"}, {}, {}, "unknown option '-x'"},
      {{"-5"}, {}, {}, "N must be a whole number from 1 to 9, not '-5'"},
      {{"10"}, {}, {}, "N must be a whole number from 1 to 9, not '10'"},
      {{"3", "4"}, {}, {}, "unexpected argument '4'"},
      {{"--name", "x y"}, {}, {}, nullptr},
      {{"--name="}, {}, {}, "--name needs a value"},
      {{"--name", "123456"}, {}, {}, "--name takes at most 5 bytes, not 6"},
  };
  for (const Case& c : cases) {
    // 77 marks a variable nothing has written to. No row passes it as a value, and it lies outside
    // the range of N.
    uint32_t rate = 77, word = 77;
    bool have_word = false;
    std::string name;
    krelsub::ArgList args(static_cast<int>(c.args.size()), c.args.data());
    // The calling pattern ArgList is built for: each reader is offered the current argument and
    // returns true if it was its own, and Unexpected is reached only when none took it. Options
    // are tried before the word.
    while (args.More()) {
      if (args.Number("--rate", 0, 1000, &rate)) continue;
      if (args.Text("--name", 5, &name)) continue;
      // Once N is set, the word is no longer offered, so a second one falls through: with "3", "4"
      // the 3 becomes N and the 4 is reported as unexpected.
      if (!have_word && args.Word("N", 1, 9, &word)) {
        have_word = true;
        continue;
      }
      args.Unexpected();
    }
    const std::string shown = Shown(c.args);
    // An empty error is how ArgList says that everything was accepted.
    EXPECT_EQ(args.error(), c.error != nullptr ? c.error : "") << shown;
    // After a refusal only the message counts; what the variables hold then is not fixed by this
    // test.
    if (c.error != nullptr) continue;
    // When the row expects no rate this compares with 77, which catches a write to the variable by
    // an argument that was not --rate.
    EXPECT_EQ(rate, c.rate.value_or(77)) << shown;
    if (c.word) {
      EXPECT_EQ(std::to_string(word), *c.word) << shown;
    }
  }
}

// Both words are optional and read by position: the first is SECONDS, 5 when left out, the second
// RATE, 200,000 when left out. Their ranges are tried at 0, at 601 and at the largest values
// accepted, 600 and 10,000,000.
TEST(KrelsubOptions, DemoTakesSecondsAndRateAndNamesTheWrongOne) {
  struct Case {
    std::vector<const char*> args;
    // In rows with an error the two numbers are fillers and are never compared.
    uint32_t seconds;
    uint32_t rate;
    const char* error;
  };
  // The first three are what a new user typed and got only the usage line.
  const Case cases[] = {
      {{"-5"}, 0, 0, "SECONDS must be a whole number from 1 to 600, not '-5'"},
      {{"1", "abc"}, 0, 0, "RATE must be a whole number from 1 to 10,000,000, not 'abc'"},
      {{"0"}, 0, 0, "SECONDS must be a whole number from 1 to 600, not '0'"},
      {{"601"}, 0, 0, "SECONDS must be a whole number from 1 to 600, not '601'"},
      {{"1", "0"}, 0, 0, "RATE must be a whole number from 1 to 10,000,000, not '0'"},
      {{"1", "2", "3"}, 0, 0, "unexpected argument '3'"},
      {{"--fast"}, 0, 0, "unknown option '--fast'"},
      {{}, 5, 200'000, nullptr},
      {{"600"}, 600, 200'000, nullptr},
      {{"2", "10000000"}, 2, 10'000'000, nullptr},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto options =
        krelsub::ParseDemoOptions(static_cast<int>(c.args.size()), c.args.data(), &error);
    const std::string shown = Shown(c.args);
    // Checks both directions at once: a bad line accepted and a good line refused each fail here,
    // before the optional is read.
    ASSERT_EQ(options.has_value(), c.error == nullptr) << shown << ": " << error;
    if (!options) {
      EXPECT_EQ(error, c.error) << shown;
      continue;
    }
    EXPECT_EQ(options->seconds, c.seconds) << shown;
    EXPECT_EQ(options->rate, c.rate) << shown;
  }
}

// One line mixes both option forms with a bare word between options: the 9 after --stop-queuing's
// value must become the run time, not a second value for that option.
TEST(KrelsubOptions, ServerFlagsSetEachLimitAndMarkItGiven) {
  // The numbers differ from one another and from the defaults checked below, so a flag stored in
  // the wrong field, or not stored at all, shows up.
  const std::vector<const char*> args = {
      "--subscribers", "7",    "--pairs=33",       "--timeout",     "12",
      "--cache-size",  "2048", "--cache-folder",   "/srv/q",        "--stop-queuing",
      "4096",          "9",    "--rate",           "0",             "--config",
      "m.config",      "--sweep", "3",              "--wake",        "250"};
  std::string error;
  const auto o = krelsub::ParseServerOptions(static_cast<int>(args.size()), args.data(), &error);
  ASSERT_TRUE(o.has_value()) << error;
  EXPECT_EQ(o->limits.subscribers, 7u);
  EXPECT_EQ(o->limits.pairs, 33u);
  EXPECT_EQ(o->limits.timeout, 12u);
  EXPECT_EQ(o->limits.cache_size, 2048u);
  EXPECT_EQ(o->limits.cache_folder, "/srv/q");
  EXPECT_EQ(o->limits.stop_queuing, 4096u);
  EXPECT_EQ(o->run_seconds, 9u);
  // Zero is a rate the user may ask for. It must replace the default of 4000 and not be taken for
  // "not given".
  EXPECT_EQ(o->rate, 0u);
  EXPECT_EQ(o->config_file, "m.config");
  EXPECT_EQ(o->sweep_seconds, 3u);
  EXPECT_EQ(o->wake_ms, 250u);
  // MergeConfigLimits depends on these marks: a limit marked as given keeps its value when a
  // configuration file is merged, so a flag that sets a limit without its mark would lose to the
  // file.
  const krelsub::GivenLimits& g = o->given;
  EXPECT_TRUE(g.subscribers && g.pairs && g.timeout && g.cache_size && g.cache_folder &&
              g.stop_queuing);

  // Without flags: the defaults, none of them marked given.
  const auto plain = krelsub::ParseServerOptions(0, nullptr);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->limits.subscribers, 32u);
  EXPECT_EQ(plain->limits.pairs, 4096u);
  EXPECT_EQ(plain->limits.stop_queuing, 2'097'152u);
  EXPECT_EQ(plain->rate, 4000u);
  EXPECT_EQ(plain->wake_ms, 1u);
  // Defaults must stay unmarked, or a configuration file could not replace them.
  EXPECT_FALSE(plain->given.subscribers || plain->given.pairs || plain->given.timeout ||
               plain->given.cache_size || plain->given.cache_folder ||
               plain->given.stop_queuing);
}

TEST(KrelsubOptions, ServerRefusesValuesSetUpWouldChangeOrCannotUse) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  };
  // One byte past the 259 that are taken. The table keeps only a pointer to this text, so the
  // string must be declared before it and stay unchanged while the rows run.
  const std::string long_folder(260, 'f');
  // Each would otherwise reach set-up, which stores 1,024 for a smaller
  // cache size and cuts a longer folder to 259 bytes without a word.
  const Case cases[] = {
      {{"--cache-size", "1023"}, "--cache-size must be a whole number from 1,024 to "
                                 "4,294,967,295, not '1023'"},
      {{"--cache-folder", long_folder.c_str()}, "--cache-folder takes at most 259 bytes, not 260"},
      {{"--subscribers", "0"}, "--subscribers must be a whole number from 1 to 4,294,967,295, "
                               "not '0'"},
      {{"--pairs", "0"}, "--pairs must be a whole number from 1 to 4,294,967,295, not '0'"},
      {{"--timeout", "0"}, "--timeout must be a whole number from 1 to 2,147,483,647, not '0'"},
      {{"--rate", "10000001"}, "--rate must be a whole number from 0 to 10,000,000, not "
                               "'10000001'"},
      {{"--config"}, "--config needs a value"},
      {{"--wake", "0"}, "--wake must be a whole number from 1 to 60,000, not '0'"},
      {{"--sweep", "1", "--bogus"}, "unknown option '--bogus'"},
      {{"5", "6"}, "unexpected argument '6'"},
  };
  // A refusal gives an empty optional and a message that names the flag, the range and the text as
  // typed. In the --sweep row a good option comes first, which must not hide the unknown one after
  // it.
  for (const Case& c : cases) {
    std::string error;
    const auto o =
        krelsub::ParseServerOptions(static_cast<int>(c.args.size()), c.args.data(), &error);
    EXPECT_FALSE(o.has_value()) << Shown(c.args);
    EXPECT_EQ(error, c.error) << Shown(c.args);
  }
}

// Three sources meet here: defaults, file and flags. The file replaces defaults, flags beat the
// file, and the file's numbers must meet the server's ranges, which are narrower than those of
// `krelsub config`.
TEST(KrelsubOptions, ConfigFileLimitsGiveWayToFlagsAndAreRangeChecked) {
  krelsub::ConfigValues file;
  file.max_subscribers = 10;
  file.max_record_fields = 100;
  file.timeout_minutes = 60;
  file.cache_file_size = 2048;
  file.cache_folder = "/from/file";
  file.stop_queuing_file_size = 2'097'152;

  // One number and one text are given as flags, so that both kinds are seen to win over the file's
  // 100 and "/from/file".
  const std::vector<const char*> args = {"--pairs", "7", "--cache-folder", "/from/flag"};
  auto o = krelsub::ParseServerOptions(static_cast<int>(args.size()), args.data());
  ASSERT_TRUE(o.has_value());
  // The merge changes the options in place and returns the problem as text; empty means that it
  // was done.
  EXPECT_EQ(krelsub::MergeConfigLimits(file, "m.config", &*o), "");
  EXPECT_EQ(o->limits.subscribers, 10u);
  EXPECT_EQ(o->limits.pairs, 7u);
  EXPECT_EQ(o->limits.timeout, 60u);
  EXPECT_EQ(o->limits.cache_size, 2048u);
  EXPECT_EQ(o->limits.cache_folder, "/from/flag");
  EXPECT_EQ(o->limits.stop_queuing, 2'097'152u);

  // A value the file may hold but set-up cannot take: refused with the
  // file's element name, and nothing merged. A flag given for it hides it.
  struct Case {
    // The rows use lambdas without captures, which convert to a plain function pointer. Each
    // spoils one field of a valid set.
    void (*spoil)(krelsub::ConfigValues*);
    const char* error;
  };
  const Case cases[] = {
      {[](krelsub::ConfigValues* v) { v->max_subscribers = -5; },
       "m.config: MaxSubscribers is -5; the server takes 1 to 4,294,967,295"},
      {[](krelsub::ConfigValues* v) { v->timeout_minutes = 0; },
       "m.config: Timeout is 0; the server takes 1 to 2,147,483,647"},
      {[](krelsub::ConfigValues* v) { v->cache_file_size = 100; },
       "m.config: CacheFileSize is 100; the server takes 1,024 to 4,294,967,295"},
      {[](krelsub::ConfigValues* v) { v->stop_queuing_file_size = -1; },
       "m.config: StopQueuingFileSize is -1; the server takes 1 to 4,294,967,295"},
  };
  for (const Case& c : cases) {
    // Spoiling a copy leaves `file` valid for the next row and for the checks after the loop.
    krelsub::ConfigValues spoiled = file;
    c.spoil(&spoiled);
    auto fresh = krelsub::ParseServerOptions(0, nullptr);
    ASSERT_TRUE(fresh.has_value());
    // Taken before the merge to show that a refusal is all or nothing. In the row where only
    // Timeout is bad the file's 10 subscribers are valid, yet the default of 32 must still stand
    // afterwards.
    const krelsub::SetupLimits before = fresh->limits;
    EXPECT_EQ(krelsub::MergeConfigLimits(spoiled, "m.config", &*fresh), c.error);
    EXPECT_EQ(fresh->limits.subscribers, before.subscribers) << c.error;
    EXPECT_EQ(fresh->limits.cache_folder, before.cache_folder) << c.error;
  }
  // The same kind of value as in the table, but merged into the options parsed with --pairs 7.
  // That limit is marked as given, so the file's -1 is not used and must not be refused.
  krelsub::ConfigValues negative = file;
  negative.max_record_fields = -1;
  EXPECT_EQ(krelsub::MergeConfigLimits(negative, "m.config", &*o), "") << "--pairs hides it";

  krelsub::ConfigValues long_path = file;
  // The folder is checked by length in bytes, with the same bound of 259 as the --cache-folder
  // flag.
  long_path.cache_folder = std::string(260, 'p');
  auto fresh = krelsub::ParseServerOptions(0, nullptr);
  EXPECT_EQ(krelsub::MergeConfigLimits(long_path, "m.config", &*fresh),
            "m.config: CacheFilePath is 260 bytes long; the region keeps at most 259");
}

// The tool works out the region's size with its own functions, and this test ties them to the
// library's. If the library's layout changes, RegionBytes and RegionAddressable must follow, or
// limits would be refused or let through wrongly before set-up.
TEST(KrelsubOptions, RegionSizeIsTheLibrarysLayout) {
  struct Case {
    uint32_t s, p;
  };
  // Bitmap words at 31/32/33 slots, the example region, a region just
  // under and just over 4 GiB, and one whose S x P passes 32 bits.
  const Case cases[] = {{1, 1},          {31, 1},        {32, 1},           {33, 1},
                        {100, 1000},     {32, 4096},     {3000, 50'000},    {3000, 51'000},
                        {65'536, 65'536}, {1'000'000, 1'000'000}, {UINT32_MAX, UINT32_MAX}};
  // The products must be formed in more than 32 bits: 65,536 x 65,536 is 2^32, which would wrap to
  // 0 and make a huge region look small.
  for (const Case& c : cases) {
    EXPECT_EQ(krelsub::RegionBytes(c.s, c.p), krel::ComputeRegionGeometry(c.s, c.p).total_size)
        << c.s << " x " << c.p;
    // Whether a region fits is asked with the page size as well, so sizes near 4 GiB are compared
    // for small and large pages.
    for (uint32_t page : {4096u, 65'536u}) {
      EXPECT_EQ(krelsub::RegionAddressable(c.s, c.p, page), krel::RegionSizeFits(c.s, c.p, page))
          << c.s << " x " << c.p << " pages of " << page;
    }
  }
  // A fixed number beside the comparison: if both calculations changed in the same way, the loop
  // above would still pass and this line would not.
  EXPECT_EQ(krelsub::RegionBytes(100, 1000), 19'611'672u);
}

// An empty text means that the region fits. Otherwise the message gives the size and the bound in
// decimal units, with the binary 4 GiB beside the 4.29 GB.
TEST(KrelsubOptions, RegionFitProblemSaysTheSizeAndTheBound) {
  EXPECT_EQ(krelsub::RegionFitProblem(100, 1000, 4096), "");
  EXPECT_EQ(krelsub::RegionFitProblem(1'000'000, 1'000'000, 4096),
            "a region for 1,000,000 subscribers of 1,000,000 pairs would take 28.1 TB, more "
            "than the 4.29 GB (4 GiB) that its 32-bit offsets reach");
  // Below 1,000 the count is written out in bytes; above it three significant digits are kept, so
  // 19,611,672 becomes 19.6 MB and 123,456,789,012 becomes 123 GB with no decimals.
  EXPECT_EQ(krelsub::ByteSize(999), "999 bytes");
  EXPECT_EQ(krelsub::ByteSize(19'611'672), "19.6 MB");
  EXPECT_EQ(krelsub::ByteSize(4'294'967'295u), "4.29 GB");
  EXPECT_EQ(krelsub::ByteSize(123'456'789'012), "123 GB");
}

// The bound is tried on both sides, 31 accepted and 32 refused.
TEST(KrelsubOptions, SubscriptionNamesOfOneTo31CharactersPass) {
  EXPECT_EQ(krelsub::SubscriptionNameProblem("me"), "");
  EXPECT_EQ(krelsub::SubscriptionNameProblem(std::string(31, 'n')), "");
  // The empty name has a message of its own that says what to give, since quoting it would show
  // the user nothing.
  EXPECT_EQ(krelsub::SubscriptionNameProblem(""),
            "the subscription name is empty; give one of 1 to 31 characters");
  // The refused name is quoted in full, not cut to the 31 characters that would fit, so the user
  // can recognise it.
  EXPECT_EQ(krelsub::SubscriptionNameProblem(std::string(32, 'n')),
            "the subscription name '" + std::string(32, 'n') +
                "' is 32 characters long; at most 31 are taken");
}

}  // namespace
