// The footer line, its formatters and the component requests, on the core
// with a clock the test moves and a host that records what it is sent.
#include "footer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "qel/json/json.hpp"

namespace qel::stats {
namespace {

using json::Value;

// The pairs sit on both sides of each rounding step: 9949 and 9950 for the decimal, 999499 and
// 999500 for the unit. 1250 is the exact tie 1.25, which goes to the even digit.
TEST(FooterFormat, Counts) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"},          {999, "999"},     {1000, "1.0k"},
      {1500, "1.5k"},    {9949, "9.9k"},   {9950, "10k"},
      {12345, "12k"},    {999499, "999k"}, {999500, "1.0M"},
      {1234567, "1.2M"}, {1250, "1.2k"},   {std::numeric_limits<uint64_t>::max(), "18E"},
  };
  for (const auto& [n, text] : cases) {
    EXPECT_EQ(format_count(n), text) << n;
  }
  // Past the last unit the value is not divided further.
  EXPECT_EQ(format_count(9'990'000'000'000'000'000ull), "10E");
}

// Covers ties, widths and values without a number. 12345.6 rounds to five characters and just fits
// a width of 5; 25000 exceeds 4, and its exact tie 2.5e4 goes to the even "2e4".
TEST(FooterFormat, Metrics) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> value;
    int precision;
    const char* suffix;
    uint64_t width;
    const char* text;
  };
  const Case cases[] = {
      {41.6, 0, "", 5, "42"},
      {12345.6, 0, "", 5, "12346"},
      {123456.7, 0, "", 5, "1e5"},
      {1.23, 1, "s", 6, "1.2s"},
      {123.45, 1, "s", 6, "123.5s"},  // 123.45 is stored a little above the tie
      {1234.56, 1, "s", 6, "1e3s"},
      {86400, 1, "s", 6, "9e4s"},
      {12.4, 0, "s", 6, "12s"},
      {123456, 0, "s", 6, "1e5s"},
      {0.01234, 3, "", 7, "0.012"},
      {123.4567, 3, "", 7, "123.457"},
      {1234.5678, 3, "", 7, "1e3"},
      {0.25, 1, "", 6, "0.2"},
      {2.5, 0, "", 6, "2"},
      {25000, 0, "", 4, "2e4"},
      {1e300, 0, "", 5, "1e300"},
      {0.0, 3, "", 7, "0.000"},
      {-0.0, 1, "s", 6, "0.0s"},
      {std::nullopt, 1, "s", 6, "\xE2\x80\x94"},
      {-1.0, 1, "s", 6, "\xE2\x80\x94"},
      {inf, 0, "", 5, "\xE2\x80\x94"},
      {std::nan(""), 0, "", 5, "\xE2\x80\x94"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_metric(c.value, c.precision, c.suffix, c.width), c.text)
        << (c.value ? std::to_string(*c.value) : "none");
  }
}

// Keeps each request in the order sent, refused ones included, so the tests can count retries.
struct Recorder {
  std::vector<std::string> requests;
  std::set<std::string> refused_ops;  // "register", "update+h" (with highlights), "update", ...
};

extern "C" uint32_t record_component(uint32_t action, const abi::HostStr* request,
                                     abi::HostStr* reply, void* ctx) noexcept {
  auto* recorder = static_cast<Recorder*>(ctx);
  EXPECT_EQ(action, 22u);
  std::string text(request->ptr, request->len);
  recorder->requests.push_back(text);
  auto parsed = json::parse(text);
  std::string op = parsed ? (*parsed)["op"].get<std::string>() : "?";
  // The suffix lets a test refuse updates with highlights while still accepting the bare form.
  if (op == "update" && parsed->contains("highlights")) op += "+h";
  // The reply is allocated here and released through free_component_reply; it has no terminator,
  // as its length travels with it.
  char* buffer = static_cast<char*>(std::malloc(2));
  std::memcpy(buffer, "{}", 2);
  *reply = abi::HostStr{buffer, 2};
  return recorder->refused_ops.count(op) ? 1 : 0;
}
extern "C" void free_component_reply(const abi::HostStr* reply) noexcept {
  std::free(const_cast<char*>(reply->ptr));
}

class FooterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link carries a pointer to recorder_, which the callback gets back as ctx.
    host_.link = sdk::RuntimeLink{record_component, free_component_reply, &recorder_};
    // Reads now_ at each call, so moving that field moves the clock between renders.
    host_.now = [this] { return now_; };
  }
  // Requests sent by one render.
  std::vector<std::string> render() {
    // An index rather than an iterator, because the render may grow the vector and invalidate
    // iterators.
    const size_t from = recorder_.requests.size();
    render_monitor(stats_, host_);
    return {recorder_.requests.begin() + static_cast<long>(from), recorder_.requests.end()};
  }
  // Searches from the newest request back and also finds a refused update; null when none was
  // sent.
  Value last_update() const {
    for (auto it = recorder_.requests.rbegin(); it != recorder_.requests.rend(); ++it) {
      auto parsed = json::parse(*it);
      if (parsed && (*parsed)["op"] == "update") return *parsed;
    }
    return nullptr;
  }
  std::string line() { return last_update()["text"].get<std::string>(); }

  Recorder recorder_;
  FooterHost host_;
  RunStats stats_;
  // Ten hours past the clock's epoch leaves room for samples and requests dated before now_.
  Instant now_{std::chrono::hours(10)};
};

// Compared as text, so the order of the members matters as well as their values.
constexpr const char* kRegister =
    R"({"op":"register","id":"qel.run-stats","type":"text","slot":"footer.after","width":240,)"
    R"("maxHeight":1,"border":false,"visible":false})";
constexpr const char* kShow = R"({"op":"show","id":"qel.run-stats"})";
constexpr const char* kHide = R"({"op":"hide","id":"qel.run-stats"})";
const std::string kEmptyLine =
    "\xE2\x86\xBB 0 \xE2\x97\x87 0 \xE2\x8C\x98 0 \xE2\x94\x82 \xE2\x80\x94t/s \xE2\x97\xB4 "
    "\xE2\x80\x94 \xE2\x97\xB7 \xE2\x80\x94 \xE2\x94\x82 0/m";

// Follows the recorded state through one footer: unchanged data sends nothing, and a visibility
// change sends its own request without repeating the update.
TEST_F(FooterTest, FirstRenderThenNothingUntilSomethingChanges) {
  // No hide request is expected, since registration already leaves the component invisible; the
  // empty highlights array is still sent.
  const std::vector<std::string> first = {
      kRegister,
      R"({"op":"update","id":"qel.run-stats","text":")" + kEmptyLine + R"(","highlights":[]})"};
  EXPECT_EQ(render(), first);
  EXPECT_TRUE(render().empty());
  stats_.monitor_on = true;
  EXPECT_EQ(render(), std::vector<std::string>{kShow});
  stats_.monitor_on = false;
  // Hiding likewise leaves the accepted update text valid, so no update goes along with it.
  EXPECT_EQ(render(), std::vector<std::string>{kHide});
  // A refused show is sent again at the next render.
  recorder_.refused_ops = {"show"};
  stats_.monitor_on = true;
  EXPECT_EQ(render(), std::vector<std::string>{kShow});
  // The refusal left shown_state at Hidden, so the same difference is found again.
  EXPECT_EQ(render(), std::vector<std::string>{kShow});
  // A refused register ends the render.
  stats_ = RunStats{};
  recorder_.refused_ops = {"register"};
  EXPECT_EQ(render(), std::vector<std::string>{kRegister});
  EXPECT_EQ(render(), std::vector<std::string>{kRegister});
}

// Walks highlight_support through its outcomes: No after the bare form is accepted, Unknown while
// both are refused, and Yes after a first success.
TEST_F(FooterTest, HighlightsDroppedOnlyWhenTheHostRefusesThem) {
  recorder_.refused_ops = {"update+h"};
  auto sent = render();
  // Register, the update with highlights, then the bare update within the same render.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[1].find("highlights"), std::string::npos);
  EXPECT_EQ(sent[2].find("highlights"), std::string::npos);
  EXPECT_EQ(stats_.highlight_support, TriState::No);
  stats_.errors = 1;
  sent = render();
  // Support is now known to be absent, so the new error count goes out once and without its
  // highlight.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find("highlights"), std::string::npos);

  // A host that refuses every update: register, then both forms, each render.
  stats_ = RunStats{};
  recorder_.refused_ops = {"update+h", "update"};
  EXPECT_EQ(render().size(), 3u);
  // With no update accepted, last_update_text is still empty and the sequence starts over from the
  // register request.
  sent = render();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], kRegister);
  EXPECT_EQ(stats_.highlight_support, TriState::Unknown);

  // Once highlights are known to work, a refused update is retried as it is.
  stats_ = RunStats{};
  recorder_.refused_ops = {};
  EXPECT_EQ(render().size(), 2u);
  recorder_.refused_ops = {"update+h", "update"};
  // A changed count is needed here; otherwise the text would equal the accepted one and nothing
  // would be sent.
  stats_.rounds = 1;
  // One request, not two: with support known, the bare form is not tried.
  EXPECT_EQ(render().size(), 1u);
  recorder_.refused_ops = {};
  // The refused text was not recorded as accepted, so it still differs and is sent without any new
  // change.
  EXPECT_EQ(render().size(), 1u);
  EXPECT_TRUE(render().empty());
}

TEST_F(FooterTest, TheWorkedExampleLine) {
  stats_.rounds = 2;
  stats_.steps = 5;
  stats_.tools = 3;
  stats_.errors = 1;
  stats_.speed = 41.6;
  stats_.ttft = 1.23;
  stats_.latency = 3.456;
  // Ten seconds old and so inside the window; 15321 tokens are shown as "15k".
  stats_.token_window.push_back({now_ - std::chrono::seconds(10), 15321});
  stats_.pricing = TriState::Yes;
  stats_.cost = 0.01234;
  render();
  EXPECT_EQ(line(),
            "\xE2\x86\xBB 2 \xE2\x97\x87 5 \xE2\x8C\x98 3 ! 1 \xE2\x94\x82 42t/s \xE2\x97\xB4 1.2s "
            "\xE2\x97\xB7 3.5s \xE2\x94\x82 15k/m $0.012");
  // The ttft of 1.23 is below ten seconds, so the error count is the one highlight.
  EXPECT_EQ(json::write(last_update()["highlights"]), R"([{"text":"! 1","color":"error"}])");
  // A known price of zero is still shown, unlike a session without pricing.
  stats_.cost = 0.0;
  render();
  EXPECT_TRUE(line().ends_with("/m $0.000"));
  // The cost stays in the record, but the piece disappears from the line.
  stats_.pricing = TriState::No;
  render();
  EXPECT_TRUE(line().ends_with("15k/m"));
}

// Moves the clock through both thresholds, ten seconds for a warning and thirty for an error,
// first with the wait in the ttft position and then as a piece of its own.
TEST_F(FooterTest, WaitingForTheFirstToken) {
  const std::string ttft_mark = "\xE2\x97\xB4 ";
  // First step of the session: the waiting time stands in for the ttft.
  stats_.request_start = now_;
  now_ += std::chrono::seconds(12);
  render();
  EXPECT_NE(line().find(ttft_mark + "12.0s \xE2\x97\xB7"), std::string::npos) << line();
  EXPECT_EQ(line().find("\xE2\x80\xA6"), std::string::npos);
  EXPECT_EQ(json::write(last_update()["highlights"]),
            R"([{"text":")" + ttft_mark + R"(12.0s","color":"warning"}])");
  // Twelve plus eighteen is exactly thirty, which shows that the bound itself counts as an error.
  now_ += std::chrono::seconds(18);
  render();
  EXPECT_EQ(json::write(last_update()["highlights"]),
            R"([{"text":")" + ttft_mark + R"(30.0s","color":"error"}])");

  // A later step: the previous ttft stays, the waiting piece follows the latency.
  stats_.ttft = 1.2;
  stats_.latency = 2.0;
  stats_.request_start = now_;
  now_ += std::chrono::seconds(12);
  render();
  EXPECT_NE(line().find(ttft_mark + "1.2s \xE2\x97\xB7 2.0s \xE2\x80\xA6"
                                    "12s \xE2\x94\x82"),
            std::string::npos)
      << line();
  EXPECT_EQ(json::write(last_update()["highlights"]),
            "[{\"text\":\"\xE2\x80\xA6"
            "12s\",\"color\":\"warning\"}]");
  // The wait is now 32 seconds; the highlight turns to an error while the old ttft of 1.2 stays
  // plain.
  now_ += std::chrono::seconds(20);
  render();
  EXPECT_EQ(json::write(last_update()["highlights"]),
            "[{\"text\":\"\xE2\x80\xA6"
            "32s\",\"color\":\"error\"}]");
  // Under ten seconds there is no waiting piece; a token ends the wait.
  stats_.request_start = now_ - std::chrono::milliseconds(9999);
  render();
  EXPECT_EQ(line().find("\xE2\x80\xA6"), std::string::npos);
  stats_.request_start = now_ - std::chrono::seconds(50);
  // The request is still open after fifty seconds, yet a first token leaves no waiting value to
  // show or highlight.
  stats_.first_token_at = now_;
  render();
  EXPECT_EQ(line().find("\xE2\x80\xA6"), std::string::npos);
  EXPECT_EQ(json::write(last_update()["highlights"]), "[]");
}

// Checks the window's edge: at exactly 60 seconds a sample is gone, at 59.999 it still counts,
// leaving 200 + 30 = 230.
TEST_F(FooterTest, SamplesSixtySecondsOldNoLongerCount) {
  stats_.token_window.push_back({now_ - std::chrono::seconds(60), 1000});
  stats_.token_window.push_back({now_ - std::chrono::milliseconds(59999), 200});
  stats_.token_window.push_back({now_, 30});
  render();
  EXPECT_TRUE(line().ends_with(" 230/m")) << line();
  // The expired sample is removed from the record itself, not just left out of the sum.
  EXPECT_EQ(stats_.token_window.size(), 2u);
  // One more millisecond brings the second sample to exactly 60 seconds, so 30 remains.
  now_ += std::chrono::milliseconds(1);
  render();
  EXPECT_TRUE(line().ends_with(" 30/m")) << line();
}

// Both a link without free_buffer and no link at all end the render before the register request.
TEST_F(FooterTest, NoRuntimeSlotsNoRequests) {
  host_.link->free_buffer = nullptr;
  EXPECT_TRUE(render().empty());
  host_.link.reset();
  EXPECT_TRUE(render().empty());
  // Nothing was accepted, so the record still counts as unregistered.
  EXPECT_FALSE(stats_.last_update_text.has_value());
}

}  // namespace
}  // namespace qel::stats
