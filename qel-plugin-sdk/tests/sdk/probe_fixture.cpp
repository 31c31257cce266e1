/*
 * Copies a plug-in, loads it into a host, then drives the probe through that host and reads back
 * what it asked for. load_probe must run before call and status_requests, which use the host_ it
 * sets up through make_host.
 */
#include "probe_fixture.hpp"

namespace qel::sdk::testing {

Result<uint32_t> load_fresh(harness::Host& host, const std::string& path, bool null_table) {
  harness::testing::PluginCopy copy(path);
  return host.load(copy.path(), null_table);
}

void ProbeTest::load_probe(harness::HostOptions options) {
  make_host(std::move(options));
  auto loaded = load_fresh(*host_, kProbePath);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_EQ(*loaded, 0u);
}

void ProbeTest::TearDown() {
  PluginTest::TearDown();
}

harness::ToolOutcome ProbeTest::call(const std::string& tool, const json::Value& arguments,
                                     const harness::CallContext& context) {
  auto outcome = host_->call_tool(tool, arguments, context);
  EXPECT_TRUE(outcome.ok()) << outcome.error();
  // A failed call is recorded above and yields a default outcome, since an error result has no
  // outcome to dereference.
  return outcome.ok() ? *outcome : harness::ToolOutcome{};
}

json::Value ProbeTest::status_requests() const {
  json::Value requests = json::Value::array();
  for (const auto& action : host_->actions()) {
    if (action.action == 18) requests.push_back(json::parse(action.request).value());
  }
  return requests;
}

}  // namespace qel::sdk::testing
