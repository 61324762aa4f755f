/*
 * Holds the tool's reference texts as string constants and looks them up by command name. A table
 * pairs names with texts; CommandHelp scans it, and UsageError uses the same lookup to repeat just
 * the head of a text after an error message. That ties the texts to a form: each one in the table
 * opens with its usage lines, and the first blank line marks where they stop. The footer stands
 * outside the table, reached through its own function, and need not keep that form.
 */
#include "command_help.h"

#include <cstdio>
#include <cstring>

namespace krelsub {
namespace {

// The figures are typed in by hand, so a change to kWakeBatch (250) or kWakeIntervalNs (1 ms) in
// demo_command.cpp has to be repeated here. At the default 200,000 updates a second, 250 updates
// take 1.25 ms, so the millisecond comes first; at 1,000,000 they take 0.25 ms and the batch does.
// In a default run of 5 seconds, 35% and 60% fall at 1.75 s and 3 s. As in the other raw strings
// here, a closing parenthesis directly followed by a double quote would end the literal.
constexpr const char kDemoHelp[] = R"(usage: krelsub demo [SECONDS [RATE]]

The main job. This process plays the historian's server: it sets a region
up, starts five subscriber processes (overlapping pairs, different quality
masks, one of them caching) and changes fields for SECONDS (1 to 600,
default 5) at RATE updates per second (1 to 10,000,000, default 200,000),
waking the subscribers every 250 updates or every millisecond. At 35% of
the run it kills the caching subscriber's process with SIGKILL; at 60% a
new process takes that subscription over with X_Reconnect and must read
every value queued meanwhile. Then each subscriber reports what it saw and
the demo checks it against what the server sent.

The summary's table has one row per subscriber:
  mask      the quality mask of each of its pairs: 0 takes every update,
            else bit 1 takes quality 0, bit 2 quality 1, bit 4 quality 2
            and bit 8 quality -1
  pairs     the record/field pairs it holds
  expected  how many of them the server changed with a quality the mask
            takes: exactly these must be reported
  seen      how many different pairs it reported
  wakes     X_WaitForUpdate calls that returned woken
  collects  X_GetChangedFields calls that returned at least one pair
  reported  pairs over all collects (a pair changed several times between
            two collects is reported once)
  p50 us, p99 us
            wake-to-collect latency, median and 99th percentile in
            microseconds: from just before the server's wake call to the
            subscriber's return from its wait
  check     ok, or FAILED with the reasons listed at the end

Ctrl-C (SIGINT or SIGTERM) stops the changes, lets every subscriber take
its last changes and report, prints the summary of the part that ran,
marked as interrupted, and exits with 130; a second Ctrl-C ends the
subscribers at once.

The run uses its own KREL_IPC_PREFIX (unless one is set) and a temporary
folder under $TMPDIR (default /tmp) for the cache queues, which also serves
as KREL_LOGS_PATH when that is unset; it leaves nothing behind.

Exit status: 0 when every check passed, 1 when one failed or the run could
not start, 2 for a usage error, 130 when interrupted.
)";

constexpr const char kServerHelp[] = R"(usage: krelsub server [SECONDS] [--config FILE] [--subscribers S] [--pairs P]
                      [--timeout MINUTES] [--cache-size UNITS]
                      [--cache-folder FOLDER] [--stop-queuing UNITS]
                      [--rate CHANGES] [--wake MILLISECONDS] [--sweep SECONDS]

A simulated historian server. It sets a region up, then changes records
0..999, fields 1..4, reporting each change of a subscribed record with
X_ProcessSubscriptionData and waking subscribers every millisecond (--wake),
for SECONDS or until Ctrl-C (SIGINT or SIGTERM), which tears the region
down.
Run `krelsub watch NAME 5:1 5:2` in another terminal to see changes.

Set-up takes its limits from FILE, an XML configuration file read with
X_ReadMORVALConfigV2, then from the flags; a flag wins over the file.
Without either: 32 subscribers of 4,096 pairs, 30 minutes, 1,024 units.
  --config FILE          the configuration file (/MORVAL/Subscriptions)
  --subscribers S        subscriptions at most (1 or more)
  --pairs P              pairs per subscription at most (1 or more); the
                         region for S x P must stay within 4 GiB
  --timeout MINUTES      default subscriber time-out (1 or more)
  --cache-size UNITS     size of each cache queue's file, in units of 1024
                         bytes (1,024 or more)
  --cache-folder FOLDER  the cache folder (at most 259 bytes); default
                         $TALVEN_GROUP_FOLDER_NAME/Subscriptions/Cache
  --stop-queuing UNITS   queue size at which queuing stops, in units of
                         1024 bytes (default 2,097,152)
  --rate CHANGES         changes a second over the 4,000 pairs (0 to
                         10,000,000, default 4,000; 0 changes nothing)
  --wake MILLISECONDS    the least time between two X_WakeUpSubscribers
                         calls while reported changes wait for one (1 to
                         60,000, default 1)
  --sweep SECONDS        seconds between sweeps of subscribers that have not
                         read for longer than their time-out
                         (X_CleanupSubscribers; default 10, 0 never)

SIGUSR1 saves the subscriptions: X_SaveSubscriptions writes the region to
$TALVEN_GROUP_FOLDER_NAME/Subscriptions/KrelSubscription.dat (the server
makes Subscriptions/ when it is missing), and the server says where, or why
nothing was saved.

Exit status: 0 after a clean run, 1 when set-up, the configuration file
or an update failed (the library's message on standard error), 2 for a
usage error.
)";

// Ctrl-C is the ordinary way to end a watch and so gives status 0, whereas demo and save give 130
// when interrupted. The highest record number, 2,097,151, is 2 to the power 21, less one.
constexpr const char kWatchHelp[] = R"(usage: krelsub watch NAME RECORD:FIELD...

Subscribes as NAME (1 to 31 characters, unique without regard to case) to
each RECORD:FIELD pair (two decimal numbers; records 0 to 2,097,151) with
quality mask 0, then prints one line per collect, the local time and the
changed pairs, until Ctrl-C (SIGINT or SIGTERM), which unsubscribes. A pair
the library refuses is named on standard error; the others are watched.

Exit status: 0 after Ctrl-C, 1 when the subscription failed, no pair was
added or the server removed the subscription (the library's message on
standard error), 2 for a usage error.
)";

// Three units meet in this output, so the text has to say which field has which: a size of 1,024
// means 1 MiB, while TotalReservedMem is already in bytes. A missing region gives exit status 1,
// although the attach's own result code for it is 2 (kNoRegion in commands.h), since 2 as an exit
// status stands for a usage error.
constexpr const char kInfoHelp[] = R"(usage: krelsub info [--json]

Attaches to the running region and prints its limits and use as
X_GetSubscriptionInfoV2 gives them, as labelled lines or, with --json, one
JSON object keyed by the record's field names (sizes in units of 1024
bytes, TotalReservedMem in bytes, Timeout in minutes). Creates nothing.

Exit status: 0, 1 when there is no region (no server under this
KREL_IPC_PREFIX), 2 for a usage error.
)";

// The private folder lies next to FILE because a rename works only within one file system; there
// it replaces FILE in a single step, so a reader finds the old image or the new one, not a part.
// Syncing the folder is what makes the new name last through a crash.
constexpr const char kSaveHelp[] = R"(usage: krelsub save FILE

Saves the running region's byte image to FILE. The library saves only to
$TALVEN_GROUP_FOLDER_NAME/Subscriptions/KrelSubscription.dat, so the tool
points that variable, in its own process, at a private folder it makes next
to FILE, lets X_SaveSubscriptions save there, renames the image onto FILE
and syncs FILE's folder. FILE is replaced whole (a symbolic link there is
replaced, not followed) or, on any failure, left as it was. FILE's folder
must exist, and its path with the private folder must fit the library's 255
characters.

Exit status: 0, 1 when there is no region or the save failed, 2 for a
usage error, 130 when interrupted before FILE was replaced.
)";

// Serves two table entries, layout and setup, so a usage error reported for setup still shows a
// usage line that says layout. The defaults of 100 subscribers and 1,000 pairs make room for
// 100,000 pairs.
constexpr const char kLayoutHelp[] = R"(usage: krelsub layout [S P]

Sets a region up for S subscribers (1 or more, default 100) of P pairs
(1 or more, default 1,000) and prints its size and section offsets, as laid
out and as a second process reads them after attaching. S and P come
together or not at all; a region beyond 4 GiB is refused before anything
is made. `krelsub setup` is the same command.

Exit status: 0, 1 when set-up or the second process failed, 2 for a usage
error.
)";

// Names make targets and the path of the built programs, so it has to follow when the build
// renames either. An unknown NAME counts as a usage error (2), while benchmarks that are not built
// count as a failure (1).
constexpr const char kBenchHelp[] = R"(usage: krelsub bench [e2e | NAME...] [--list] [--smoke] [--json FILE] [--plot DIR]

Runs the benchmark programs built beside this krelsub (BUILD/bench/
NAME_bench; `make bench` builds them with their peers), each NAME given,
the real-process ones with `e2e`, or all of them, one after the other;
each prints its own table with its peer beside it. Then a table of every
figure the benchmarks handed over, its peer's figure and the ratio.
--json FILE writes them as a JSON document (the machine, its cores and
load, the build type, every figure with its unit, its peer's and the
ratio); --plot DIR writes SVG charts (latency per mechanism, changes per
second against the number of subscribers). --smoke runs each once on a
tiny workload; --list names them. When none are built and this krelsub
is in a build folder of the source tree (after `make demo`), it builds
them first as `make bench` does (`make peer-deps bench-build`, which
installs the benchmark package and the peers when run as root);
elsewhere it says how to build them.

Exit status: 0 when every benchmark run succeeded, 1 when one failed or
none are built, 2 for a usage error or an unknown NAME.
)";

// Status 1 is kept for damage alone, so a script can tell a bad region from one that could not be
// examined. That is why a missing region gives 2 here, where info and save give 1.
constexpr const char kCheckHelp[] = R"(usage: krelsub check [--strict] [--quiet] [FILE]

Runs the region validator over the running region (in place, under the
region mutex) or over FILE, a saved subscriptions file, and prints "clean"
or one line per problem, saying what and where ("damage: ..." or "noted:
..."). What the server's removal of subscribers leaves between the holds of
the mutex it goes in is noted, not damage, unless --strict asks for a region
at rest. A mutex whose holder died is checked as such a holder leaves the
region. --quiet prints nothing for a clean region.

Exit status: 0 clean, 1 damaged, 2 when it could not look (no region, an
unreadable FILE, the mutex held for 5 s) or for a usage error.
)";

// With the default 6 seconds each half lasts 3, and the live region is validated about six times;
// a longer run gives the random kills more chances.
constexpr const char kStressHelp[] =
    R"(usage: krelsub stress [--minutes N | --seconds N] [--subscribers N]

The crash test (default 6 seconds, 3 caching subscribers of up to 16): a
server, caching subscribers and two churning ones run against one region
under a private KREL_IPC_PREFIX while processes are killed with SIGKILL at
random and started again; every other kill waits for its victim to hold the
region mutex. In the first half the caching subscribers simply go on while
the server restarts and carries their region on; in the second they are
killed too and reconnect by name. The validator checks the live region
every second and the region at rest at the end; the logs must show every
cached value the server reported read exactly once, in order, no library
call of 1 s or more, and no name left in /dev/shm. A progress line as it
goes, then the figures.

Exit status: 0 when every check passed, 1 otherwise (the run's folder under
$TMPDIR is kept and named), 2 for a usage error.
)";

constexpr const char kHelpHelp[] = R"(usage: krelsub help [COMMAND]

Without COMMAND the list of commands; with one, its reference (the same as
`krelsub COMMAND --help`).
)";

// Printed after the list of commands and not looked up by name, so its blank lines cut nothing
// off. The 130 named here is what RunDemo returns as kInterruptedStatus.
constexpr const char kFooter[] = R"(Each command takes --help (or -h). `man krelsub` has the whole reference.

Exit status: 0 success; 1 failure, with the library's message
(LookupSubscriptionError) on standard error; 2 usage error; 130 when a
demo or a save was interrupted.

Environment (read by the library, but for TMPDIR and the last):
  KREL_IPC_PREFIX           prefix of the shared objects' names (default
                            empty); processes meet only under the same one
  KREL_SUBSCRIPTION_GROUP   group given access to the shared objects and
                            cache files (mode 0660); unset: 0666
  TALVEN_GROUP_FOLDER_NAME  folder of Subscriptions/Cache (the default cache
                            folder) and Subscriptions/KrelSubscription.dat
                            (the saved subscriptions)
  KREL_LOGS_PATH            folder under which Subscriptions/ holds the trace
                            logs; unset: no logs
  KREL_REGISTRY_FILE        INI file of the trace levels (default
                            /etc/krelium/registry.ini)
  TALVEN_GROUP_NAME         registry key part (default group200)
  KRELIUM_VERSION           registry key part (default 17.0)
  KREL_WAIT_SPIN_US         microseconds a waiting subscriber spins before
                            it blocks (default 0)
  KREL_EVENTLOG_SOCKET      datagram socket of the event-log notices
                            (default /dev/log)
  TMPDIR                    where `demo` makes its folder (default /tmp)
  KRELSUB_BRIDGE_TEST_KILL_AFTER_TAKE N, for tests only: `bridge` kills itself
                            after the N-th value it takes, before it is
                            journaled
)";

// Both pointers refer to string literals, which live as long as the process, so nothing is copied
// or freed and callers may keep what CommandHelp returns.
struct HelpEntry {
  const char* command;
  const char* text;
};

// The order doesn't matter, since the lookup compares names one by one and no name occurs twice. A
// command left out, such as config, which prints its own usage, makes CommandHelp return nullptr.
const HelpEntry kHelp[] = {
    {"demo", kDemoHelp},   {"server", kServerHelp}, {"watch", kWatchHelp},
    {"info", kInfoHelp},   {"save", kSaveHelp},     {"layout", kLayoutHelp},
    {"setup", kLayoutHelp}, {"bench", kBenchHelp},  {"help", kHelpHelp},
    {"check", kCheckHelp},  {"stress", kStressHelp},
};

}  // namespace

// The match is exact and minds case: "Demo" finds nothing. The name must not be null, as strcmp
// reads it.
const char* CommandHelp(const char* command) {
  for (const HelpEntry& entry : kHelp) {
    if (std::strcmp(entry.command, command) == 0) return entry.text;
  }
  return nullptr;
}

const char* ToolHelpFooter() { return kFooter; }

// Returns the status so that a command can report and leave in one statement, as RunDemo does with
// its parse error.
int UsageError(const char* command, const std::string& what) {
  std::fprintf(stderr, "krelsub %s: %s\n", command, what.c_str());
  const char* help = CommandHelp(command);
  // A command without an entry still gets the message above and the pointer below, just no usage
  // line.
  if (help != nullptr) {
    // The usage line, up to the blank line after it.
    const char* end = std::strstr(help, "\n\n");
    // The precision prints only the head of the text: for help it is 29, the length of "usage:
    // krelsub help [COMMAND]". The cast is needed because the asterisk takes an int and a pointer
    // difference is wider. A text with no blank line would give 0 and print an empty line.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(end != nullptr ? end - help : 0), help);
  }
  std::fprintf(stderr, "(`krelsub help %s` says more)\n", command);
  return 2;
}

}  // namespace krelsub
