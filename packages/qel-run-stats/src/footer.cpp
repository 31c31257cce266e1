/*
 * Turns the statistics record into one line of text and sends the host the requests that bring its
 * footer in step with it. A render registers the component while no update has been accepted,
 * drops expired token samples, builds the text and its highlights, settles the visibility, and
 * then sends the update unless it equals the last accepted one. What the host accepted is
 * remembered in the record (shown_state, highlight_support, last_update_text), so a refused
 * request is retried simply because a later render finds the same difference.
 */
#include "footer.hpp"

#include <cmath>
#include <cstdio>

#include "qel/json/json.hpp"
#include "qel/sdk/runtime_action.hpp"
#include "qel/text/utf8.hpp"

namespace qel::stats {

namespace {

using json::Value;

constexpr const char* kComponentId = "qel.run-stats";

// printf rounds the exact binary value, ties to even, in both notations.
std::string fixed(double value, int precision) {
  // The largest finite double has 309 digits before the point, so 400 bytes also hold the point
  // and the few decimals asked for here.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.*f", precision, value);
  return buffer;
}

// One significant digit: "1e+05" is written "1e5", "2e-03" "2e-3".
std::string scientific(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.0e", value);
  std::string text = buffer;
  const size_t e = text.find('e');
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  // Strips the zero padding: "05" becomes "5", "300" stays, and "00" has no other digit and
  // becomes "0".
  const size_t digits = exponent.find_first_not_of('0');
  exponent = digits == std::string::npos ? "0" : exponent.substr(digits);
  if (exponent == "0") negative = false;
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

// Sends one component request; true when the host accepted it. The reply
// is handed back unread.
bool send_monitor_component(const FooterHost& host, const Value& request) {
  // A failed exchange and a non-zero status both read as a refusal, and callers then leave their
  // recorded state unchanged.
  auto raw = sdk::exchange_runtime_action(host.link, abi::RuntimeAction::UiComponent, request, "");
  return raw.ok() && raw->status == 0;
}

Value op_request(const char* op) {
  Value request = Value::object();
  request["op"] = op;
  request["id"] = kComponentId;
  return request;
}

// The component starts invisible, which is why an accepted register lets the render record
// Shown::Hidden.
Value register_request() {
  Value request = op_request("register");
  request["type"] = "text";
  request["slot"] = "footer.after";
  request["width"] = 240;
  request["maxHeight"] = 1;
  request["border"] = false;
  request["visible"] = false;
  return request;
}

Value highlight(const std::string& text, const char* color) {
  Value item = Value::object();
  item["text"] = text;
  item["color"] = color;
  return item;
}

// An absent or non-finite value is below every bound.
bool at_least(const std::optional<double>& value, double bound) {
  return value && std::isfinite(*value) && *value >= bound;
}

}  // namespace

std::string format_count(uint64_t n) {
  if (n < 1000) return std::to_string(n);
  static const char kUnits[] = "kMGTPE";
  double x = static_cast<double>(n) / 1000;
  size_t unit = 0;
  // Moves up at 999.5 because zero decimals would round to "1000": 999500 is 999.5k and becomes
  // "1.0M". The size counts the terminating zero, so the last index is 5, the "E".
  while (x >= 999.5 && unit + 1 < sizeof kUnits - 1) {
    x /= 1000;
    ++unit;
  }
  // From 9.95 on, one decimal would round up to "10.0", so 9949 gives "9.9k" and 9950 gives "10k".
  return fixed(x, x < 9.95 ? 1 : 0) + kUnits[unit];
}

std::string format_metric(std::optional<double> value, int precision, std::string_view suffix,
                          uint64_t max_width) {
  if (!value || !std::isfinite(*value) || *value < 0) return "\xE2\x80\x94";
  // Minus zero passes the test for negatives and would print as "-0.0", so it is replaced by plain
  // zero.
  const double v = *value == 0 ? 0.0 : *value;
  std::string text = fixed(v, precision) + std::string(suffix);
  // The width counts Unicode scalars with the suffix: 1234.56 gives "1234.6s", seven against a
  // limit of 6, so it becomes "1e3s".
  if (text::scalar_count(text) > max_width) return scientific(v) + std::string(suffix);
  return text;
}

void render_monitor(RunStats& stats, const FooterHost& host) {
  // A kept table without runtime_action or free_buffer offers no footer.
  if (!host.link || host.link->runtime_action == nullptr || host.link->free_buffer == nullptr) {
    return;
  }
  // An accepted register followed by a refused update still leaves this empty, so the next render
  // registers again.
  if (!stats.last_update_text) {
    if (!send_monitor_component(host, register_request())) return;
    stats.shown_state = Shown::Hidden;
  }
  const Instant now = host.now();
  // Samples are appended in time order, so checking the front is enough; one exactly 60 seconds
  // old is dropped.
  while (!stats.token_window.empty() &&
         seconds_between(stats.token_window.front().at, now) >= 60.0) {
    stats.token_window.pop_front();
  }
  uint64_t tpm = 0;
  for (const auto& sample : stats.token_window) {
    tpm = sample.tokens > UINT64_MAX - tpm ? UINT64_MAX : tpm + sample.tokens;
  }
  std::optional<double> waiting;
  if (stats.request_start && !stats.first_token_at) {
    waiting = seconds_between(*stats.request_start, now);
  }

  const std::string errors_text = "! " + format_count(stats.errors);
  // The previous step's ttft stays on display during a new wait; without one, the running wait
  // takes its place.
  const std::optional<double> ttft_value = stats.ttft ? stats.ttft : waiting;
  const std::string ttft_piece = "\xE2\x97\xB4 " + format_metric(ttft_value, 1, "s", 6);
  const std::string waiting_text = "\xE2\x80\xA6" + format_metric(waiting, 0, "s", 6);
  // The separate piece needs a ttft; without one the same wait would already stand in the ttft
  // position.
  const bool show_waiting = at_least(waiting, 10) && stats.ttft.has_value();

  std::string line = "\xE2\x86\xBB " + format_count(stats.rounds);
  line += " \xE2\x97\x87 " + format_count(stats.steps);
  line += " \xE2\x8C\x98 " + format_count(stats.tools);
  if (stats.errors > 0) line += " " + errors_text;
  line += " \xE2\x94\x82 " + format_metric(stats.speed, 0, "", 5) + "t/s ";
  line += ttft_piece;
  line += " \xE2\x97\xB7 " + format_metric(stats.latency, 1, "s", 6);
  if (show_waiting) line += " " + waiting_text;
  line += " \xE2\x94\x82 " + format_count(tpm) + "/m";
  if (stats.pricing == TriState::Yes) line += " $" + format_metric(stats.cost, 3, "", 7);

  Value highlights = Value::array();
  // Each highlight reuses the very string that was put into the line, so its text matches that
  // piece exactly.
  if (stats.errors > 0) highlights.push_back(highlight(errors_text, "error"));
  if (at_least(ttft_value, 10)) {
    highlights.push_back(highlight(ttft_piece, at_least(ttft_value, 30) ? "error" : "warning"));
  }
  if (show_waiting) {
    highlights.push_back(highlight(waiting_text, at_least(waiting, 30) ? "error" : "warning"));
  }

  Value update = op_request("update");
  update["text"] = line;
  // While support is unknown the highlights are sent as a probe, even when the array is empty.
  if (stats.highlight_support != TriState::No) update["highlights"] = std::move(highlights);

  // Visibility comes before the unchanged-text return below; otherwise switching the monitor would
  // send nothing while the numbers stand still.
  const Shown wanted = stats.monitor_on ? Shown::Shown : Shown::Hidden;
  if (stats.shown_state != wanted &&
      send_monitor_component(host, op_request(stats.monitor_on ? "show" : "hide"))) {
    stats.shown_state = wanted;
  }

  // The whole request is compared, so a highlight that changes color forces an update even when
  // the line is the same.
  std::string text = json::write(update);
  if (stats.last_update_text == text) return;
  if (send_monitor_component(host, update)) {
    if (stats.highlight_support == TriState::Unknown) stats.highlight_support = TriState::Yes;
    stats.last_update_text = std::move(text);
    return;
  }
  // Once support is settled, a refusal has another cause and waits for the next render. While it
  // is unknown, the update is tried again at once without highlights.
  if (stats.highlight_support != TriState::Unknown) return;
  update.erase("highlights");
  if (send_monitor_component(host, update)) {
    // Acceptance of the bare form is what proves that the highlights were refused; if both forms
    // fail, support stays unknown.
    stats.highlight_support = TriState::No;
    // Written again after the erase, so it equals what the next render builds without highlights.
    stats.last_update_text = json::write(update);
  }
}

}  // namespace qel::stats
