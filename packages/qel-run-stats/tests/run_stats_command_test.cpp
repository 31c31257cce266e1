// The /stats command through the plug-in's real entry.
#include "stats_fixture.hpp"

namespace qel::stats::testing {
namespace {

const char* const kOn = "运行监控已打开";
const char* const kOff = "运行监控已关闭（继续统计）";
const char* const kPosition = "监控固定显示在用量统计下方，无需设置位置。";
const char* const kUsage = "用法：/stats [on|off|toggle]，也可使用 F8 切换";

std::string message(const char* text) {
  return std::string(R"({"kind":"message","text":")") + text + "\"}";
}

TEST_F(StatsTest, CommandArguments) {
  start_quiet();
  struct Case {
    const char* raw_input;
    const char* reply;
    std::vector<std::string> sent;  // show or hide
  };
  // The rows share one plug-in instance and run in order, so each expected request follows from
  // the state the rows before it left. The monitor starts off: empty arguments turn it on,
  // "toggle" turns it off, and the padded "on" shows it again. The first "off" hides it; the
  // second still gets the reply but sends nothing.
  const std::vector<Case> cases = {
      {R"({"args":""})", kOn, {kShow}},
      {R"({"args":"toggle"})", kOff, {kHide}},
      {R"({"args":" on\u3000"})", kOn, {kShow}},
      {R"({"args":"On"})", kUsage, {}},
      {R"({"args":"off"})", kOff, {kHide}},
      {R"({"args":"off"})", kOff, {}},
      {R"({"args":"position bottom"})", kPosition, {}},
      {R"({"args":"position "})", kUsage, {}},
      {R"({"args":"position"})", kUsage, {}},
      {R"({"args":"position\tx"})", kUsage, {}},
      {R"({"args":"help"})", kUsage, {}},
      {R"({"args":5})", kUsage, {}},
      {R"({"other":"on"})", kUsage, {}},
      {"on", kUsage, {}},
      {"{\"args\":\"on\xFF\"}", kUsage, {}},
      {"", kUsage, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw_input);
    std::string reply;
    auto sent = sent_by([&] {
      auto outcome = host_->run_command_raw("stats", c.raw_input);
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(outcome->result, 0u);
      reply = outcome->reply;
    });
    EXPECT_EQ(reply, message(c.reply));
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(StatsTest, EveryCommandRedrawsAndANullSlotChangesNothing) {
  // With both forms of the update refused, the line never counts as drawn, so even "help" has
  // something to send.
  refusals_->ops = {"update+h", "update"};
  start_quiet();
  for (const char* args : {"help", "position x", "on"}) {
    auto sent = sent_by([&] { ASSERT_TRUE(host_->run_command("stats", args).ok()); });
    EXPECT_FALSE(sent.empty()) << args;  // the refused update is sent again
  }
  const size_t before = request_count();
  // The false argument runs the command without a reply slot; it must return 1 and send no
  // request.
  auto no_slot = host_->run_command("stats", "off", false);
  ASSERT_TRUE(no_slot.ok());
  EXPECT_EQ(no_slot->result, 1u);
  EXPECT_EQ(request_count(), before);
  // The loop ended with "on". Had the call without a slot taken effect, this toggle would answer
  // kOn instead of kOff.
  auto toggled = host_->run_command("stats", "toggle");
  ASSERT_TRUE(toggled.ok());
  EXPECT_EQ(toggled->reply, message(kOff));  // still on before the toggle
}

}  // namespace
}  // namespace qel::stats::testing
