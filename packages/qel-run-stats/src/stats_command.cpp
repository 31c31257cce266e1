/*
 * Maps the trimmed /stats argument to a change of monitor_on and a fixed reply; the redraw is left
 * to the caller.
 */
#include "stats_command.hpp"

#include "qel/text/white_space.hpp"

namespace qel::stats {

namespace {

constexpr const char* kOn = "运行监控已打开";
constexpr const char* kOff = "运行监控已关闭（继续统计）";
constexpr const char* kPosition = "监控固定显示在用量统计下方，无需设置位置。";
constexpr const char* kUsage = "用法：/stats [on|off|toggle]，也可使用 F8 切换";

}  // namespace

const char* apply_stats_argument(RunStats& stats, std::string_view raw) {
  const std::string_view argument = text::trim_unicode_whitespace(raw);
  if (argument == "on") {
    stats.monitor_on = true;
    return kOn;
  }
  if (argument == "off") {
    stats.monitor_on = false;
    return kOff;
  }
  if (argument == "toggle" || argument.empty()) {
    stats.monitor_on = !stats.monitor_on;
    return stats.monitor_on ? kOn : kOff;
  }
  // Trimming removes a trailing space, so a bare "position" falls through to the usage text;
  // something must follow the word.
  if (argument.size() >= 9 && argument.substr(0, 9) == "position ") return kPosition;
  return kUsage;
}

}  // namespace qel::stats
