#pragma once
// One scripted server for every test of a gtest suite, started before the
// suite's first test, reset before each test and stopped after the last.
// `Base` is the fixture it stands on (a plug-in fixture, say), so a suite
// gets the server without a second copy of this lifecycle:
//
//   class ProviderTest : public ScriptedServerSuite<harness::testing::PluginTest> {};
//
// A suite that overrides SetUp calls ScriptedServerSuite::SetUp() first.
// Header only; the test target links GoogleTest and qel_http_testing.
#include <gtest/gtest.h>

#include "qel/http/testing/servers.hpp"

namespace qel::http::testing {

template <class Base = ::testing::Test>
class ScriptedServerSuite : public Base {
 protected:
  static void SetUpTestSuite() { server_ = ScriptedServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    Base::SetUp();
    ASSERT_NE(server_, nullptr) << "the scripted server did not start";
    server_->reset();
  }

  inline static ScriptedServer* server_ = nullptr;
};

}  // namespace qel::http::testing
