// A followed call: its events (shape and order), the running calls (ids, who may cancel), the
// cancel that wakes a planned pause, and output cut into pieces that never show a secret.
#include "core/call.hpp"

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorn {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;

// Checks the parts a followed call is made of, one level below the registry. A Call turns output,
// progress, countdowns and steps into numbered JSON events for its sink; RunningCalls lends out
// ids between begin and end and lets the right caller cancel; a planned pause wakes on that
// cancel; and StreamMasker hides secrets in output that arrives in pieces. Tests that begin a call
// under this shared id must end it, or the next begin is refused. An id has 32 lowercase hex
// digits.
const std::string kId = "0123456789abcdef0123456789abcdef";

TEST(CallEvents, EachKindHasItsShapeAndTheSequenceCountsInOrder) {
  std::vector<std::string> seen;
  Call call(kId, "", [&](const std::string& e) { seen.push_back(e); });
  call.output(false, "a\r\bb\n");
  // Empty output sends no event and uses up no number: the next one has seq 2.
  call.output(true, "");  // nothing
  call.output(true, "warn");
  // The fraction is derived from the two counts: 50 / 200 = 0.25. The call after this one sets
  // only the phase, so its counts, rate and fraction are all null.
  call.progress({.done = 50, .total = 200, .rate = 10.5, .phase = "下载"});
  call.progress({.phase = "解压"});
  call.countdown(30, "等待重启");
  call.step("4.1.2", "host-a", "running");

  const char* want[] = {
      R"({"call":"0123456789abcdef0123456789abcdef","seq":1,"type":"output","stream":"stdout","text":"a\r\bb\n"})",
      R"({"call":"0123456789abcdef0123456789abcdef","seq":2,"type":"output","stream":"stderr","text":"warn"})",
      R"({"call":"0123456789abcdef0123456789abcdef","seq":3,"type":"progress","done":50,"total":200,)"
      R"("fraction":0.25,"rate":10.5,"phase":"下载"})",
      R"({"call":"0123456789abcdef0123456789abcdef","seq":4,"type":"progress","done":null,"total":null,)"
      R"("fraction":null,"rate":null,"phase":"解压"})",
      R"({"call":"0123456789abcdef0123456789abcdef","seq":5,"type":"countdown","seconds":30,"text":"等待重启"})",
      R"({"call":"0123456789abcdef0123456789abcdef","seq":6,"type":"step","id":"4.1.2","name":"host-a",)"
      R"("state":"running"})",
  };
  // Must stop the test on a mismatch, since the loop indexes the expected list by the events seen.
  ASSERT_EQ(seen.size(), std::size(want));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], want[i]);
    EXPECT_FALSE(json::parse(seen[i], nullptr, false).is_discarded());
  }
}

TEST(CallEvents, BrokenUtf8IsReplacedNotThrown) {
  std::string seen;
  Call call(kId, "", [&](const std::string& e) { seen = e; });
  // The bytes ff and fe never occur in valid UTF-8. The event must still parse, with the good text
  // after them kept.
  call.output(false, "\xff\xfe ok");
  auto e = json::parse(seen, nullptr, false);
  ASSERT_FALSE(e.is_discarded()) << seen;
  EXPECT_TRUE(e["text"].get<std::string>().ends_with(" ok"));
}

TEST(RunningCalls, IdsAreCheckedAndOnlyTheCallerCancels) {
  // Refused in turn: empty, uppercase digits, only 16 digits, and 32 characters of which one is no
  // hex digit.
  for (const char* bad :
       {"", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef", "g123456789abcdef0123456789abcdef"})
    EXPECT_FALSE(RunningCalls::begin(bad, "", {})) << bad;

  auto call = RunningCalls::begin(kId, "page-a", {});
  ASSERT_TRUE(call);
  EXPECT_FALSE(RunningCalls::begin(kId, "page-a", {})) << "a second call with a running id";
  EXPECT_FALSE(RunningCalls::cancel(kId, "page-b")) << "another page cannot cancel it";
  EXPECT_FALSE((*call)->cancelled());
  EXPECT_TRUE(RunningCalls::cancel(kId, "page-a"));
  EXPECT_TRUE((*call)->cancelled());
  RunningCalls::end(*call);
  EXPECT_FALSE(RunningCalls::cancel(kId, "page-a")) << "no longer running";
  auto again = RunningCalls::begin(kId, "", {});
  // Ended only if it began, so that the id is free for the tests that follow.
  EXPECT_TRUE(again) << "an id is free again once its call answered";
  if (again) RunningCalls::end(*again);
}

TEST(RunningCalls, CancelWakesAPauseAndIsSeenOnTheCallsThreads) {
  auto call = RunningCalls::begin(kId, "", {});
  ASSERT_TRUE(call);
  std::vector<std::string> seen;
  auto paused = std::async(std::launch::async, [&, c = call->get()] {
    // Makes c the current call of this thread only, which is where pauseFor and callCancelled look
    // for it.
    CallScope scope(c);
    EXPECT_EQ(currentCall(), c);
    // The call is already registered, so the cancel may land before this pause begins. It must
    // then return true at once instead of waiting the hour.
    bool cancelled = pauseFor(1h, "等待");
    return cancelled && callCancelled();
  });
  while (!RunningCalls::cancel(kId, "")) std::this_thread::yield();
  EXPECT_TRUE(paused.get()) << "the pause ended by the cancel, not by its time";
  RunningCalls::end(*call);
  EXPECT_EQ(currentCall(), nullptr) << "the scope belongs to its thread";
  EXPECT_FALSE(pauseFor(1ms, "outside a call")) << "a plain sleep";
}

// Only the test build scales the planned pauses, and only by a fraction it can read.
TEST(PlannedPause, OnlyTheTestBuildScalesItsLength) {
  struct Case {
    const char* scale;
    std::chrono::nanoseconds length;
  };
#ifdef VORN_TEST_KNOBS
  // 0.01 turns 100s into 1s. Zero, a value above 1, trailing characters and empty text leave the
  // length as it is.
  const Case cases[] = {{"0.01", 1s}, {"1", 100s}, {"0", 100s}, {"2", 100s}, {"0.5x", 100s}, {"", 100s}};
#else
  const Case cases[] = {{"0.01", 100s}, {"0.5", 100s}};
#endif
  const char* before = std::getenv("VORN_TEST_TIME_SCALE");
  // Copied, because the setenv calls below may overwrite the text that getenv points to.
  const std::string kept = before ? before : "";
  for (const auto& c : cases) {
    ::setenv("VORN_TEST_TIME_SCALE", c.scale, 1);
    EXPECT_EQ(plannedLength(100s), c.length) << "VORN_TEST_TIME_SCALE=" << c.scale;
  }
  if (before)
    ::setenv("VORN_TEST_TIME_SCALE", kept.c_str(), 1);
  else
    ::unsetenv("VORN_TEST_TIME_SCALE");
}

// Pieces as they arrive, each shown on its own: the secret may be cut anywhere and still never shows.
TEST(StreamMasker, NoPieceShowsASecretWhereverItIsCut) {
  const std::string text = "user=root pass=s3cr3t-pw done \xe4\xb8\xad\xe6\x96\x87 end";
  SecretSet secrets;
  secrets.add("s3cr3t-pw");
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    for (size_t cut2 = cut; cut2 <= text.size(); cut2 += 3) {
      StreamMasker m(secrets);
      // A braced list is evaluated from left to right, so the pieces go in order and flush comes
      // last, giving out whatever was still held back.
      std::vector<std::string> pieces{m.push(text.substr(0, cut)), m.push(text.substr(cut, cut2 - cut)),
                                      m.push(text.substr(cut2)), m.flush()};
      std::string all;
      for (const auto& p : pieces) {
        EXPECT_EQ(p.find("s3c"), std::string::npos) << cut << "/" << cut2;
        // dump throws on incomplete UTF-8, so this catches a piece that ends inside one of the
        // three-byte characters.
        EXPECT_NO_THROW((void)json(p).dump()) << "a character was split";
        all += p;
      }
      EXPECT_EQ(all, "user=root pass=*** done \xe4\xb8\xad\xe6\x96\x87 end") << cut << "/" << cut2;
    }
  }
}

TEST(StreamMasker, TextThatCannotStartASecretGoesAtOnce) {
  SecretSet secrets;
  secrets.add("hunter2");
  StreamMasker m(secrets);
  EXPECT_EQ(m.push("progress 10%\r"), "progress 10%\r");
  // "hun" could be the start of "hunter2", so it is held back. The next piece settles that it is
  // not, and "hungry" comes out whole.
  EXPECT_EQ(m.push("line hun"), "line ");
  EXPECT_EQ(m.push("gry\n"), "hungry\n");
  EXPECT_EQ(m.flush(), "");
}

}  // namespace
}  // namespace vorn
