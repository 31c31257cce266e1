// Project discovery and its shared resolution against the scripted server
// standing in for the code-assist service: the paths to a project, the
// fallback and its memory, the cache with a given clock, and one discovery
// for concurrent callers.
#include "antigravity/project.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qel/http/testing/transfer_suite.hpp"
#include "request_fixture.hpp"

namespace qel::providers::antigravity::testing {
namespace {

constexpr const char* kLoad = "/v1internal:loadCodeAssist";
constexpr const char* kOnboard = "/v1internal:onboardUser";

// delay_ms holds back the response head, which the later tests use to keep a discovery running
// while other callers arrive or stop waiting.
Value reply(int status, const std::string& body, int delay_ms = 0) {
  return {{"status", status},
          {"headers", Value::array({Value::array({"content-type", "application/json"})})},
          {"framing", "length"},
          {"head_delay_ms", delay_ms},
          {"body", body}};
}

// The refresh string has up to three parts split by '|': token, project and managed project. The
// parameter is a Value and not a string so that a test can also pass a wrong type, such as the
// number 5.
Value auth(Value refresh = "tok|proj") {
  return {{"type", "oauth"}, {"refresh", std::move(refresh)}, {"access", "acc"}, {"expires", 1}};
}

class AntigravityProject : public http::testing::TransferSuite {
 protected:
  void SetUp() override {
    TransferSuite::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the lines below would go on with a client or server that was never set up.
    if (HasFatalFailure()) return;
    auto transport = std::make_shared<AntigravityTransport>();
    transport->userAgent = "agent-test";
    transport->client = client_;
    // Two endpoints on one server: onboarding walks them in reverse.
    transport->endpoints.code_assist = {server_->url("/daily"), server_->url("/prod")};
    transport_ = transport;
    // The short wait keeps repeated onboarding polls fast: ten of them pause for about 50 ms in
    // total.
    state_.poll_wait = std::chrono::milliseconds(5);
    // Time comes from now_, so a test can age a cache entry by adding to it instead of sleeping.
    // It also makes capturedAt a fixed 1000.
    state_.wall_clock = [this] { return now_.load(); };
    state_.default_project = [] { return std::string("default-project"); };
  }

  // The paths asked for, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : server_->requests()) out.push_back(request["path"]);
    return out;
  }

  // Runs a discovery directly, past the cache and the joining of callers, but still with state_,
  // so a remembered fallback carries over from one call to the next in the same test.
  Result<Value> discover(Value credential, std::optional<std::string> key = "tok") {
    return discover_project(key, std::move(credential), state_, *transport_, *loop_);
  }

  // The outer optional is empty when the caller's wait was stopped, while the inner Result carries
  // the discovery's own success or error. The token here is never cancelled, so an empty optional
  // is recorded as a test failure and turned into an error rather than dereferenced.
  Result<Value> resolve(const Value& credential) {
    http::CancelToken never;
    auto result = resolve_project_shared(credential, state_, transport_, loop_, never);
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : Result<Value>(fail("stopped"));
  }

  std::shared_ptr<const AntigravityTransport> transport_;
  // GoogleTest builds a new fixture object for each test, so the cache and the fallback keys start
  // fresh there but persist across calls within one test.
  ProjectResolutionState state_;
  // Atomic because the clock callback may read it from another thread while a test owns the
  // fixture.
  std::atomic<int64_t> now_{1000};
};

// The third part of the refresh string already names the project, so the credential comes back
// unchanged. No reply is scripted because none should be needed.
TEST_F(AntigravityProject, ManagedProjectAnswersWithoutARequest) {
  auto context = discover(auth("tok|proj|managed"));
  ASSERT_TRUE(context.ok());
  EXPECT_EQ(text(*context),
            text(Value{{"auth", auth("tok|proj|managed")}, {"effectiveProjectId", "managed"}}));
  EXPECT_TRUE(paths().empty());
}

// The project may be a plain string or an object with an id, and either way it becomes the third
// part of the refresh string: "tok|proj" turns into "tok|proj|p1". An empty paid id is left out of
// capturedTier, and without a currentTier there is no capturedTier.
TEST_F(AntigravityProject, LoadCodeAssistNamesTheProjectAndTheTier) {
  struct Case {
    const char* body;
    const char* project;
    const char* tier;  // capturedTier as text, or "" for none
  };
  const Case cases[] = {
      {R"({"cloudaicompanionProject":"p1","currentTier":{"id":"standard"},"paidTier":"paid"})",
       "p1", R"({"id":"standard","paidId":"paid","capturedAt":1000})"},
      {R"({"cloudaicompanionProject":{"id":"p2"},"currentTier":{"id":"free"},"paidTier":{"id":""}})",
       "p2", R"({"id":"free","capturedAt":1000})"},
      {R"({"cloudaicompanionProject":{"id":"p3"}})", "p3", ""},
  };
  for (const Case& c : cases) {
    // Clears the requests recorded for the previous case; otherwise the count of two and the index
    // into sent would be off from the second case on.
    server_->reset();
    // The daily endpoint fails; the production one answers.
    server_->script(std::string("/daily") + kLoad, Value::array({reply(500, "{}")}));
    server_->script(std::string("/prod") + kLoad, Value::array({reply(200, c.body)}));
    auto context = discover(auth());
    ASSERT_TRUE(context.ok()) << context.error();
    EXPECT_EQ((*context)["effectiveProjectId"], c.project);
    EXPECT_EQ((*context)["auth"]["refresh"], std::string("tok|proj|") + c.project);
    EXPECT_EQ(context->contains("capturedTier") ? text((*context)["capturedTier"]) : "", c.tier);
    auto sent = server_->requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["body"], R"({"metadata":{"ideType":"ANTIGRAVITY"}})");
  }
}

// The load reply names no project, which leads to onboarding with tier "b", the one marked as
// default. The production endpoint is dropped after its 500, then the daily one is polled twice,
// making four requests with the load.
TEST_F(AntigravityProject, OnboardingPollsInReverseOrderUntilDone) {
  server_->script(
      std::string("/daily") + kLoad,
      Value::array({reply(200, R"({"allowedTiers":[{"id":"a"},{"id":"b","isDefault":true}]})")}));
  // Production first: one failure abandons it at once.
  server_->script(std::string("/prod") + kOnboard, Value::array({reply(500, "{}")}));
  // Replies are served in order, one per request, so the first poll sees done false and the second
  // gets the project.
  server_->script(
      std::string("/daily") + kOnboard,
      Value::array(
          {reply(200, R"({"done":false})"),
           reply(200, R"({"done":true,"response":{"cloudaicompanionProject":{"id":"onb"}}})")}));
  auto context = discover(auth("tok"));
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ((*context)["effectiveProjectId"], "onb");
  // The middle part stays empty because the credential "tok" held no project of its own; the new
  // one still has to land in third place.
  EXPECT_EQ((*context)["auth"]["refresh"], "tok||onb");
  EXPECT_EQ(paths(), (std::vector<std::string>{
                         std::string("/daily") + kLoad, std::string("/prod") + kOnboard,
                         std::string("/daily") + kOnboard, std::string("/daily") + kOnboard}));
  auto sent = server_->requests();
  EXPECT_EQ(sent[1]["body"], R"({"tierId":"b"})");
  bool bearer = false;
  for (const auto& header : sent[1]["headers"]) {
    if (header[0] == "Authorization") bearer = header[1] == "Bearer acc";
  }
  EXPECT_TRUE(bearer);
}

// Without a default the first tier is taken. An empty or absent list, or a chosen tier without an
// id, gives "free-tier", but an id of 0 is kept, since it is present. A list that is not an array
// is an error instead of a fallback.
TEST_F(AntigravityProject, TierChoiceAndItsOneError) {
  struct Case {
    const char* load;
    const char* body;  // the onboarding body, or the error text
  };
  const Case cases[] = {
      {R"({"allowedTiers":[{"id":"first"},{"id":"second"}]})", R"({"tierId":"first"})"},
      {R"({"allowedTiers":[]})", R"({"tierId":"free-tier"})"},
      {R"({"allowedTiers":[{"isDefault":true}]})", R"({"tierId":"free-tier"})"},
      {R"({"allowedTiers":[{"id":0}]})", R"({"tierId":0})"},
      {"{}", R"({"tierId":"free-tier"})"},
      {R"({"allowedTiers":{"id":"x"}})", "allowedTiers is not iterable"},
      {R"({"allowedTiers":"text"})", "allowedTiers is not iterable"},
  };
  for (const Case& c : cases) {
    server_->reset();
    server_->script(std::string("/daily") + kLoad, Value::array({reply(200, c.load)}));
    server_->script(std::string("/prod") + kOnboard,
                    Value::array({reply(200, R"({"done":true,"response":{}})")}));
    auto context = discover(auth("tok|known"), std::nullopt);
    // One field serves both outcomes: an unexpected error does not match a tier body, and an
    // unexpected success sends a body that does not match the error text, so either mix-up fails.
    if (!context.ok()) {
      EXPECT_EQ(context.error(), c.body) << c.load;
      continue;
    }
    // Done without a project: the project part of the refresh string.
    EXPECT_EQ((*context)["effectiveProjectId"], "known") << c.load;
    auto sent = server_->requests();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1]["body"], c.body) << c.load;
  }
}

// Nothing is scripted, so the two load calls and two onboarding calls all fail, which gives the
// four paths.
TEST_F(AntigravityProject, FallbackIsRememberedForTheKey) {
  // Every call fails: loadCodeAssist on both, onboarding on both.
  auto context = discover(auth("tok"));
  ASSERT_TRUE(context.ok());
  EXPECT_EQ((*context)["effectiveProjectId"], "default-project");
  EXPECT_EQ(paths().size(), 4u);
  EXPECT_TRUE(state_.fallback_keys.contains("tok"));
  server_->reset();
  // This credential differs but has the same key "tok", so the remembered fallback skips the
  // network. Its own project "mine" is preferred to the default one.
  auto again = discover(auth("tok|mine"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(text(*again), text(Value{{"auth", auth("tok|mine")}, {"effectiveProjectId", "mine"}}));
  EXPECT_TRUE(paths().empty());
}

TEST_F(AntigravityProject, TenPollsPerEndpointThenTheNext) {
  // transport_ points to a const object, so the endpoints are changed by building a new transport
  // that carries over the existing client.
  transport_ = std::make_shared<AntigravityTransport>(AntigravityTransport{
      {{}, {}, {}, {server_->url("/only")}}, "agent-test", transport_->client});
  // The single reply is repeated for later requests, so onboarding never finishes. The load path
  // has no script and fails, which is what leads to the polling.
  server_->script(std::string("/only") + kOnboard, Value::array({reply(200, R"({"done":false})")}));
  auto context = discover(auth("tok"));
  ASSERT_TRUE(context.ok());
  EXPECT_EQ((*context)["effectiveProjectId"], "default-project");
  EXPECT_EQ(paths().size(), 11u);  // one load, ten onboarding polls
}

TEST_F(AntigravityProject, SharedResolutionCachesAndKeys) {
  server_->script(std::string("/daily") + kLoad,
                  Value::array({reply(200, R"({"cloudaicompanionProject":"p"})")}));
  // No access token: an empty project, nothing asked, nothing cached.
  for (Value access : {Value(), Value(false), Value(0), Value("")}) {
    Value credential = auth();
    credential["access"] = access;
    auto context = resolve(credential);
    ASSERT_TRUE(context.ok());
    EXPECT_EQ((*context)["effectiveProjectId"], "");
  }
  EXPECT_TRUE(paths().empty());
  // A number is not treated as a missing refresh string: it gives an error, unlike the empty
  // access values above.
  auto bad = resolve(auth(5));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "refresh?.trim is not a function");

  // The key is the trimmed "tok", while the refresh string itself keeps its spaces. That is why
  // the later call with plain "tok" finds this entry and gets " tok |proj|p" back.
  auto first = resolve(auth(" tok |proj"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["effectiveProjectId"], "p");
  // Within thirty minutes the cache answers, under the key of the new
  // refresh string; at thirty minutes it is asked again.
  now_ += 1799999;
  auto cached = resolve(auth("tok"));
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ((*cached)["auth"]["refresh"], " tok |proj|p");
  EXPECT_EQ(paths().size(), 1u);
  now_ += 1;
  ASSERT_TRUE(resolve(auth("tok")).ok());
  EXPECT_EQ(paths().size(), 2u);
}

// The key is the part before the first '|', trimmed; a null or blank string has none. With an
// empty first part the whole string serves as key, as in "|proj".
TEST_F(AntigravityProject, KeyRule) {
  struct Case {
    Value refresh;
    std::optional<std::string> key;
  };
  // The byte order mark in the last case is trimmed like white space. Its literal is split in two
  // because the letter a is a hex digit and would otherwise be read as part of the escape before
  // it.
  const Case cases[] = {{Value(), std::nullopt},
                        {"  ", std::nullopt},
                        {"tok|proj", "tok"},
                        {" tok |proj", "tok"},
                        {"tok", "tok"},
                        {"|proj", "|proj"},
                        {"\xEF\xBB\xBF"
                         "a|b",
                         "a"}};
  for (const Case& c : cases) {
    auto key = project_cache_key(c.refresh);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(*key, c.key) << text(c.refresh);
  }
  // An object is an error, not a missing key; null is the value that means there is no refresh
  // string.
  EXPECT_FALSE(project_cache_key(Value::object()).ok());
}

TEST_F(AntigravityProject, ConcurrentCallersShareOneDiscovery) {
  // The 300 ms delay gives the three threads time to arrive while the first discovery is still
  // waiting for its reply.
  server_->script(std::string("/daily") + kLoad,
                  Value::array({reply(200, R"({"cloudaicompanionProject":"shared"})", 300)}));
  // The vector has its full size before the threads start and each writes its own slot, so no lock
  // is needed. A slot that was never written stays a failure.
  std::vector<Result<Value>> results(3, Result<Value>(fail("not run")));
  std::vector<std::thread> callers;
  for (size_t i = 0; i < results.size(); ++i) {
    callers.emplace_back([&, i] { results[i] = resolve(auth("tok|x")); });
  }
  // The results may be read only after the joins, which also make the threads' writes visible
  // here.
  for (auto& caller : callers) caller.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result.ok());
    EXPECT_EQ((*result)["effectiveProjectId"], "shared");
  }
  EXPECT_EQ(paths().size(), 1u);
  // The entry for a running discovery must be removed once it finishes, or later callers could
  // join one that is already over.
  EXPECT_TRUE(state_.in_flight.empty());
}

// The cancel comes at 50 ms, well before the 300 ms reply, so the first caller leaves with an
// empty optional while the discovery goes on.
TEST_F(AntigravityProject, AStoppedWaitLeavesTheDiscoveryToFinishAndCache) {
  server_->script(std::string("/daily") + kLoad,
                  Value::array({reply(200, R"({"cloudaicompanionProject":"late"})", 300)}));
  http::CancelToken stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.cancel();
  });
  auto stopped = resolve_project_shared(auth("tok"), state_, transport_, loop_, stop);
  // The thread must be joined before it is destroyed, and it refers to stop, which has to outlive
  // it.
  stopper.join();
  EXPECT_FALSE(stopped.has_value());
  // A later caller joins the running discovery or finds its result cached.
  auto later = resolve(auth("tok"));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ((*later)["effectiveProjectId"], "late");
  // One request in total shows that the stop neither ended the discovery nor made the later caller
  // start another.
  EXPECT_EQ(paths().size(), 1u);
}

// Needs no server, as it inspects the built request alone. Headers are checked by index, so their
// order matters too, and an empty access token still yields "Bearer " with its trailing space
// instead of dropping the header.
TEST(AntigravityProjectCall, RequestShape) {
  AntigravityTransport transport;
  transport.userAgent = "ua";
  TransportRequest request = build_code_assist_request(transport, "", "https://x/y", "{}");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://x/y");
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(request.timeout, std::chrono::milliseconds(180000));
  ASSERT_EQ(request.headers.size(), 3u);
  EXPECT_EQ(request.headers[0].name, "User-Agent");
  EXPECT_EQ(request.headers[1].value, "Bearer ");
  EXPECT_EQ(request.headers[2].value, "application/json");
}

}  // namespace
}  // namespace qel::providers::antigravity::testing
