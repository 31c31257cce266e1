/*
 * Plays the host side of a runtime exchange: one process-wide record holds the scripted reply, and
 * the two callbacks write what they saw into it. A test resets the record, sets status and reply,
 * runs SDK code over the link and then reads the record back. Nothing locks the record, so the
 * callbacks must not run on two threads at once.
 */
#include "fake_host.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "qel/json/json.hpp"

namespace qel::sdk::testing {

namespace {
FakeRuntime& state() {
  static FakeRuntime fake;
  return fake;
}
}  // namespace

FakeRuntime& fake_runtime() {
  // Assigning resets the one static object in place, so a reference from an earlier call stays
  // valid but sees the defaults again.
  state() = FakeRuntime{};
  return state();
}

extern "C" uint32_t fake_runtime_action(uint32_t action, const abi::HostStr* request,
                                        abi::HostStr* reply, void* ctx) noexcept {
  FakeRuntime& fake = state();
  ++fake.action_calls;
  fake.last_code = action;
  fake.last_request.assign(request->ptr, request->len);
  fake.last_ctx = ctx;
  fake.reply_zeroed_on_entry = reply->ptr == nullptr && reply->len == 0;
  if (!fake.leave_reply_empty && !fake.reply.empty()) {
    // Allocated with malloc because fake_free_buffer gives it back with free.
    auto* buffer = static_cast<char*>(std::malloc(fake.reply.size()));
    std::memcpy(buffer, fake.reply.data(), fake.reply.size());
    *reply = abi::HostStr{buffer, fake.reply.size()};
  }
  fake.handed_out = *reply;
  return fake.status;
}

extern "C" void fake_free_buffer(const abi::HostStr* buffer) noexcept {
  // The pointer is kept only to be compared with handed_out later; after the free below it must
  // not be read through.
  state().released.push_back(*buffer);
  std::free(const_cast<char*>(buffer->ptr));
}

std::string reader_message(std::string_view text) {
  return json::parse(text).error();
}

void expect_released_once(const FakeRuntime& fake) {
  EXPECT_TRUE(fake.reply_zeroed_on_entry);
  // ASSERT leaves the function when nothing was released, so released[0] below exists.
  ASSERT_EQ(fake.released.size(), 1u);
  EXPECT_EQ(fake.released[0].ptr, fake.handed_out.ptr);
  EXPECT_EQ(fake.released[0].len, fake.handed_out.len);
}

RuntimeLink fake_link(void* ctx) {
  return RuntimeLink{fake_runtime_action, fake_free_buffer, ctx};
}

}  // namespace qel::sdk::testing
