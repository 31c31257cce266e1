#pragma once
// An in-process stand-in for the host's runtime_action and free_buffer,
// scripted per test, that records what the SDK handed it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/sdk/abi.hpp"
#include "qel/sdk/kept_table.hpp"

namespace qel::sdk::testing {

struct FakeRuntime {
  // The next reply.
  uint32_t status = 0;
  std::string reply;
  bool leave_reply_empty = false;

  // What was seen.
  int action_calls = 0;
  uint32_t last_code = 0;
  std::string last_request;
  void* last_ctx = nullptr;
  bool reply_zeroed_on_entry = false;
  abi::HostStr handed_out{nullptr, 0};
  std::vector<abi::HostStr> released;
};

// Resets the fake and returns it.
FakeRuntime& fake_runtime();

extern "C" uint32_t fake_runtime_action(uint32_t action, const abi::HostStr* request,
                                        abi::HostStr* reply, void* ctx) noexcept;
extern "C" void fake_free_buffer(const abi::HostStr* buffer) noexcept;

RuntimeLink fake_link(void* ctx = reinterpret_cast<void*>(0x51));

// The JSON reader's own message for `text`.
std::string reader_message(std::string_view text);

// Every exchange hands the reply back exactly once, as the host left it.
void expect_released_once(const FakeRuntime& fake);

}  // namespace qel::sdk::testing
