// Which texts each event kind carries. A kind outside an accessor's list
// carries nothing for it, whatever the host put into the record.
#include "qel/sdk/events.hpp"

#include <algorithm>
#include <array>

#include "qel/sdk/boundary.hpp"

namespace qel::sdk {

namespace {

template <size_t N>
bool listed(const std::array<uint32_t, N>& kinds, uint32_t kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

constexpr std::array<uint32_t, 3> kTextKinds = {21, 22, 23};
constexpr std::array<uint32_t, 19> kOtherTextKinds = {3,  4,  5,  6,  7,  9,  10, 11, 12, 13,
                                                      14, 15, 27, 28, 31, 32, 34, 35, 36};
constexpr std::array<uint32_t, 3> kToolCallKinds = {24, 25, 29};

}  // namespace

std::optional<std::string> event_text(const abi::HostEvent* event) {
  if (!listed(kTextKinds, event->kind)) return std::nullopt;
  return string_from_host(&event->a);
}

std::optional<std::string> event_text_other(const abi::HostEvent* event) {
  if (!listed(kOtherTextKinds, event->kind)) return std::nullopt;
  return string_from_host(&event->a);
}

std::optional<std::tuple<std::string, std::string, std::string>> tool_call_event(
    const abi::HostEvent* event) {
  if (!listed(kToolCallKinds, event->kind)) return std::nullopt;
  return std::make_tuple(string_from_host(&event->a), string_from_host(&event->b),
                         string_from_host(&event->c));
}

}  // namespace qel::sdk
