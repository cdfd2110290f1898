// Reading a host's trace into the device's side of the run: which chunk goes
// out after how many host bytes and how long after them, and a trace that is
// not one refused with its line.
#include <gtest/gtest.h>

#include <sstream>

#include "sim/replay.h"

namespace tarnwick::sim {
namespace {

using std::chrono::microseconds;
using Bytes = std::vector<std::uint8_t>;

ReplayScript parsed(const std::string& text) {
  std::istringstream trace(text);
  return parse_replay_script(trace, "trace");
}

// The trace also holds what must not become a step: an options event, an empty line and the
// outcome. Its hex digits come in both cases.
TEST(ReplayScript, EachChunkWaitsForTheHostsBytesBeforeItAndKeepsItsDelay) {
  const ReplayScript script = parsed(R"({"event":"options","time_us":5,"port":"/dev/ttyUSB0"}
{"direction":"sent","time_us":1000,"hex":"06aa6ed2007b"}
{"direction":"received","time_us":2500,"hex":"0655"}
{"direction":"received","time_us":2600,"hex":"F24B0023"}

{"direction":"sent","time_us":2700,"hex":"07aad4e80300fb"}
{"direction":"sent","time_us":25000,"hex":"14"}
{"direction":"received","time_us":41000,"hex":"0655f2a90081"}
{"event":"outcome","time_us":90000,"status":"device_fault","message":"done too early"}
)");
  ASSERT_EQ(script.steps.size(), 3u);
  // The delay counts from the later of the host's last frame and the chunk before.
  EXPECT_EQ(script.steps[0].after_host_bytes, 6u);
  // Sent at 1000 us and received at 2500 us, hence 1500. The next chunk counts from this one
  // instead: 2600 - 2500 = 100.
  EXPECT_EQ(script.steps[0].delay, microseconds(1500));
  EXPECT_EQ(script.steps[0].bytes, (Bytes{0x06, 0x55}));
  EXPECT_EQ(script.steps[1].after_host_bytes, 6u);
  EXPECT_EQ(script.steps[1].delay, microseconds(100));
  EXPECT_EQ(script.steps[1].bytes, (Bytes{0xF2, 0x4B, 0x00, 0x23}));
  // Frames of 6, 7 and 1 bytes were sent before this chunk. Its delay runs from the last of them:
  // 41000 - 25000 = 16000.
  EXPECT_EQ(script.steps[2].after_host_bytes, 14u);
  EXPECT_EQ(script.steps[2].delay, microseconds(16000));
  EXPECT_EQ(script.host_bytes.size(), 14u);
  EXPECT_EQ(script.host_bytes.back(), 0x14);
  // Status and message are joined with a colon.
  EXPECT_EQ(script.outcome, "device_fault: done too early");
}

TEST(ReplayScript, ALineThatHungUpHangsUpAgainAndAnotherEndDoesNot) {
  // The run ends with a frame that got no answer, so a step after the first can only come from the
  // ending.
  const std::string run = R"({"direction":"sent","time_us":100,"hex":"06aa6ed2007b"}
{"direction":"received","time_us":300,"hex":"0655f24b0023"}
{"direction":"sent","time_us":400,"hex":"07aad4e80300fb"}
)";
  const ReplayScript hung_up = parsed(run + R"({"event":"outcome","time_us":900,"status":"line_lost",)" +
                                      R"("message":"lost","port_error":"hung up"})");
  ASSERT_EQ(hung_up.steps.size(), 2u);
  // A step without bytes stands for the hang-up. It waits for 6 + 7 = 13 host bytes and then 900 -
  // 400 = 500 us.
  EXPECT_TRUE(hung_up.steps[1].bytes.empty());
  EXPECT_EQ(hung_up.steps[1].after_host_bytes, 13u);
  EXPECT_EQ(hung_up.steps[1].delay, microseconds(500));
  for (const std::string& ending :
       {std::string(R"({"event":"outcome","time_us":900,"status":"no_reply"})"),
        std::string(R"({"event":"outcome","time_us":900,"status":"line_lost",)") + R"("port_error":"I/O error"})",
        std::string()}) {
    // The one step left is the received chunk. Another status, another port error or no outcome at
    // all adds no hang-up.
    EXPECT_EQ(parsed(run + ending).steps.size(), 1u) << ending;
  }
}

TEST(ReplayScript, ATraceThatIsNotOneIsRefusedWithItsLine) {
  const std::string first = R"({"direction":"sent","time_us":1,"hex":"06"})"
                            "\n";
  struct Case {
    std::string line;
    std::string says;
  };
  for (const Case& c :
       {Case{"not json", "trace, line 2 is not a JSON object"}, Case{"[1, 2]", "trace, line 2 is not a JSON object"},
        Case{R"({"direction":"sent","hex":"06"})", "trace, line 2 has no whole time_us"},
        Case{R"({"direction":"sent","time_us":2,"hex":"0g"})", "trace, line 2 has no hex bytes"},
        Case{R"({"direction":"sent","time_us":2,"hex":"061"})", "trace, line 2 has no hex bytes"},
        Case{R"({"direction":"up","time_us":2,"hex":"06"})",
             R"(trace, line 2: direction is sent or received, not "up")"}}) {
    // Only ReplayError is caught; another exception type escapes and fails the test. The whole
    // message is compared, so a change of wording has to be made here too.
    try {
      parsed(first + c.line + "\n");
      ADD_FAILURE() << c.line << " was taken";
    } catch (const ReplayError& error) {
      EXPECT_EQ(std::string(error.what()), c.says);
    }
  }
}

}  // namespace
}  // namespace tarnwick::sim
