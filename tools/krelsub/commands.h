// The commands of the krelsub tool. Each takes the arguments after its
// name and returns the process's exit status.
#pragma once

#include <cstdint>

namespace krelsub {

// `krelsub layout [S P]`: sets a region up, prints its layout as laid out
// and as a second process reads it after attaching.
int RunLayout(int argc, char** argv);
// Internal: the second process of `layout`; attaches and prints.
int RunLayoutReader(int argc, char** argv);
// `krelsub demo [SECONDS [RATE]]`: the main job, a server and subscriber
// processes, then a summary and a check that nothing was lost.
int RunDemo(int argc, char** argv);
// Internal: one subscriber process of the demo.
int RunDemoSubscriber(int argc, char** argv);
// `krelsub server [SECONDS] [OPTIONS]`: a simulated historian server that
// also sweeps out timed-out subscribers and saves on SIGUSR1.
int RunServer(int argc, char** argv);
// `krelsub info [--json]`: the running region's statistics.
int RunInfo(int argc, char** argv);
// `krelsub dump [--used]`: the running region as text.
int RunDump(int argc, char** argv);
// `krelsub save FILE`: the running region's image, saved to FILE.
int RunSave(int argc, char** argv);
// `krelsub watch NAME REC:FIELD...`: subscribe and print changes.
int RunWatch(int argc, char** argv);
// `krelsub bridge --broker URL --group G --node N PAIRS...`: forwards
// changed values to an MQTT broker as a Sparkplug B edge node.
int RunBridge(int argc, char** argv);
// `krelsub check [--strict] [FILE]`: the region validator, over the running
// region or a saved subscriptions file.
int RunCheck(int argc, char** argv);
// `krelsub stress [--minutes N | --seconds N]`: the crash test; and its
// internal server, subscriber and clean-up commands.
int RunStress(int argc, char** argv);
int RunStressServer(int argc, char** argv);
int RunStressSubscriber(int argc, char** argv);
int RunStressRemove(int argc, char** argv);
// `krelsub bench [e2e | NAME...] [--json FILE] [--plot DIR]`: the benchmarks.
int RunBenchmarks(int argc, char** argv);
// `krelsub help [COMMAND]`: the list of commands or one's reference.
int RunHelp(int argc, char** argv);
// `krelsub config FILE`: the limits a server would set up with from FILE.
int RunConfig(int argc, char** argv);

// Result codes the commands act on.
inline constexpr int32_t kWaitTimedOut = -2042;
// The system's "file not found" from an attach: nobody has set a region up
// under this KREL_IPC_PREFIX.
inline constexpr int32_t kNoRegion = 2;
// X_GetChangedFields gives this code for every changed pair.
inline constexpr int16_t kChangedCode = 3;

}  // namespace krelsub
