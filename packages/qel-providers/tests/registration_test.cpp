// The export and provider registration through the real entry: table
// checks, which slots each table size offers, the order of the providers,
// their catalogs, and how a refusing host stops the sequence. The fifth
// provider, Antigravity, has a suite of its own; here it only counts.
#include <gtest/gtest.h>

#include "provider_fixture.hpp"

namespace qel::providers::testing {
namespace {

const std::vector<std::string> kProviderIds = {"deepseek", "openrouter", "llama-cpp", "proxy"};

std::vector<std::string> kinds_of(const Host& host) {
  std::vector<std::string> out;
  for (const auto& registration : host.registrations()) out.push_back(registration.kind);
  return out;
}

using RegistrationTest = ProviderTest;

TEST_F(RegistrationTest, EntryChecksTheTableBeforeAnything) {
  struct Case {
    uint32_t version;
    uint32_t size;
    bool null_table;
    uint32_t expected;
  };
  const Case cases[] = {
      {4, 168, true, 2},  {3, 168, false, 1}, {5, 8, false, 1}, {4, 119, false, 3},
      {4, 121, false, 3}, {4, 167, false, 3}, {4, 8, false, 3},
  };
  for (const Case& c : cases) {
    harness::TableOptions table;
    table.abi_version = c.version;
    table.table_size = c.size;
    table.null_table = c.null_table;
    EXPECT_EQ(load({}, table), c.expected) << c.version << "/" << c.size;
    EXPECT_EQ(host_->registrations().size(), 0u) << c.version << "/" << c.size;
  }
}

TEST_F(RegistrationTest, FullTableRegistersTheProvidersInOrder) {
  ASSERT_EQ(load(), 0u);
  const auto registered = providers_->providers();
  ASSERT_EQ(registered.size(), 5u);
  EXPECT_EQ(registered[4].id, "antigravity");
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(registered[i].id, kProviderIds[i]);
    EXPECT_EQ(registered[i].form, 2);
    EXPECT_EQ(registered[i].api, "openai-completions");
    EXPECT_NE(registered[i].user, nullptr);
  }
  EXPECT_EQ(registered[0].base_url, "https://api.deepseek.com/v1");
  EXPECT_EQ(registered[1].base_url, "https://openrouter.ai/api/v1");
  EXPECT_EQ(registered[2].base_url, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(registered[3].base_url, "http://127.0.0.1:8080/v1");
  // Each provider: its context, its catalog, then its handler.
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    expected.insert(expected.end(), {"provider_lifecycle", "catalog", "provider_v2"});
  }
  expected.push_back("auth_handler");
  EXPECT_EQ(kinds_of(*host_), expected);
  const auto lifecycles = providers_->lifecycles();
  ASSERT_EQ(lifecycles.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(lifecycles[i].ctx, registered[i].user);
}

TEST_F(RegistrationTest, CatalogsDescribeEachProvider) {
  ASSERT_EQ(load(), 0u);
  const auto catalogs = providers_->catalogs();
  ASSERT_EQ(catalogs.size(), 5u);
  struct Expected {
    const char* key_env;
    bool requires_auth;
    std::vector<std::string> models;
    uint64_t context_window;
    uint64_t max_tokens;
  };
  const Expected expected[] = {
      {"DEEPSEEK_API_KEY", true, {"deepseek-v4-pro", "deepseek-flash"}, 1000000, 16384},
      {"OPENROUTER_API_KEY", true, {"openrouter/auto"}, 128000, 16384},
      {"LLAMA_CPP_API_KEY", false, {"local"}, 32768, 4096},
      {"PROXY_API_KEY", false, {"default"}, 32768, 4096},
  };
  for (size_t i = 0; i < 4; ++i) {
    auto catalog = json::parse(catalogs[i]);
    ASSERT_TRUE(catalog.ok()) << catalogs[i];
    ASSERT_EQ(catalog->size(), 1u);
    ASSERT_EQ((*catalog)["providers"].size(), 1u);
    const Value& descriptor = (*catalog)["providers"][0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : descriptor.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "models", "apiKeyEnv", "requiresAuth"}));
    EXPECT_EQ(descriptor["id"], kProviderIds[i]);
    EXPECT_EQ(descriptor["apiKeyEnv"], expected[i].key_env);
    EXPECT_EQ(descriptor["requiresAuth"], expected[i].requires_auth);
    ASSERT_EQ(descriptor["models"].size(), expected[i].models.size());
    for (size_t m = 0; m < expected[i].models.size(); ++m) {
      const Value& model = descriptor["models"][m];
      EXPECT_EQ(model["id"], expected[i].models[m]);
      EXPECT_EQ(model["provider"], kProviderIds[i]);
      EXPECT_EQ(model["api"], "openai-completions");
      EXPECT_EQ(model["contextWindow"], expected[i].context_window);
      EXPECT_EQ(model["maxTokens"], expected[i].max_tokens);
      EXPECT_EQ(model["costConfigured"], false);
      EXPECT_EQ(model["input"], Value::array({"text"}));
    }
  }
  // The compact text of the first DeepSeek model: every key in its place,
  // the thinking levels without "off", unset compat entries as null.
  const Value pro = (*json::parse(catalogs[0]))["providers"][0]["models"][0];
  EXPECT_EQ(
      json::write(pro),
      R"({"id":"deepseek-v4-pro","name":"DeepSeek V4 Pro","api":"openai-completions",)"
      R"("provider":"deepseek","baseUrl":"https://api.deepseek.com/v1","reasoning":true,)"
      R"("thinkingLevelMap":{"minimal":"low","low":"low","medium":"high","high":"high",)"
      R"("xhigh":"high","max":"max"},"input":["text"],"cost":{"input":1.32,"output":3.96,)"
      R"("cacheRead":0.044,"cacheWrite":0.0},"costConfigured":false,"contextWindow":1000000,)"
      R"("maxTokens":16384,"compat":{"openaiCompletions":{"supportsStore":false,"supportsDeveloperRole":false,)"
      R"("supportsReasoningEffort":true,"supportsUsageInStreaming":null,)"
      R"("supportsFinishReason":null,"maxTokensField":"max_tokens",)"
      R"("requiresToolResultName":null,"requiresAssistantAfterToolResult":null,)"
      R"("requiresThinkingAsText":null,"requiresReasoningContent":true,)"
      R"("thinkingFormat":"deepseek","reasoningCountsTowardMaxTokens":true,)"
      R"("supportsStrictMode":false,"sendSessionAffinityHeaders":null,)"
      R"("supportsLongCacheRetention":null}}})");
  const Value flash = (*json::parse(catalogs[0]))["providers"][0]["models"][1];
  EXPECT_EQ(flash["cost"]["input"], 0.3);
  EXPECT_EQ(flash["cost"]["output"], 1.2);
  EXPECT_EQ(flash["cost"]["cacheRead"], 0.006);
}

TEST_F(RegistrationTest, TableSizesDecideWhichSlotsAreSeen) {
  struct Case {
    uint32_t size;
    std::set<std::string> null_slots;
    uint32_t expected;
    int form;  // of every registered handler; 0: none registered
    bool with_context;
    size_t catalogs;
  };
  const Case cases[] = {
      {120, {}, 0, 1, false, 0},
      {120, {"register_provider_v1"}, 1, 0, false, 0},
      {128, {}, 0, 1, false, 5},
      {136, {}, 0, 1, false, 5},
      {144, {}, 0, 1, false, 5},
      {152, {}, 0, 2, false, 5},
      {160, {}, 0, 2, false, 5},
      {168, {}, 0, 2, true, 5},
      {170, {}, 0, 2, true, 5},
      {4096, {}, 0, 2, true, 5},
      {168, {"register_provider_v2"}, 0, 1, true, 5},
      {168, {"register_provider_v2", "register_provider_v1"}, 1, 0, true, 1},
      {168, {"declare_catalog"}, 0, 2, true, 0},
      {168, {"attach_provider_lifecycle"}, 0, 2, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.null_slots.size()) +
                 " slots null");
    harness::TableOptions table;
    table.table_size = c.size;
    table.null_slots = c.null_slots;
    ASSERT_EQ(load({}, table), c.expected);
    const auto registered = providers_->providers();
    if (c.form == 0) {
      EXPECT_TRUE(registered.empty());
    } else {
      ASSERT_EQ(registered.size(), 5u);
      for (const auto& provider : registered) {
        EXPECT_EQ(provider.form, c.form);
        EXPECT_EQ(provider.user != nullptr, c.with_context);
      }
    }
    EXPECT_EQ(providers_->catalogs().size(), c.catalogs);
    providers_->destroy_all();
  }
}

TEST_F(RegistrationTest, RefusingHostStopsTheSequenceWithItsStatus) {
  struct Case {
    std::string slot;
    uint32_t expected;
    size_t providers;   // handlers registered
    size_t lifecycles;  // contexts attached
  };
  const Case cases[] = {
      {"declare_catalog#1", 7, 0, 1},           {"declare_catalog#3", 7, 2, 3},
      {"register_provider_v2#2", 9, 2, 2},      {"attach_provider_lifecycle#1", 5, 0, 1},
      {"attach_provider_lifecycle#4", 5, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    HostOptions options;
    options.registration_status[c.slot] = c.expected;
    ASSERT_EQ(load(options), c.expected);
    EXPECT_EQ(providers_->providers().size(), c.providers);
    EXPECT_EQ(providers_->lifecycles().size(), c.lifecycles);
    providers_->destroy_all();
  }
}

}  // namespace
}  // namespace qel::providers::testing
