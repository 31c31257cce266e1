// One long answer of small text deltas through the whole plug-in twice, in
// one run and from the same local server: once as the Antigravity stream,
// once as the OpenAI-compatible provider; prints the CPU ratio.
//   qel_antigravity_bench [DELTAS]   (default 20000)
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qel/harness/host.hpp"
#include "qel/harness/provider.hpp"
#include "qel/http/testing/servers.hpp"
#include "qel/json/json.hpp"

namespace {

using namespace qel;
using json::Value;

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Value sse_attempt(const std::string& body) {
  return {{"status", 200},
          {"headers", Value::array({Value::array({"content-type", "text/event-stream"})})},
          {"framing", "chunked"},
          {"pieces", Value::array({{{"data", body}}})}};
}

std::string compatible_answer(int deltas) {
  std::string body;
  const auto chunk = [](const Value& delta, const char* finish) {
    Value choice = {{"delta", delta}};
    if (finish) choice["finish_reason"] = finish;
    return "data: " + json::write(Value{{"choices", Value::array({choice})}}) + "\n\n";
  };
  for (int i = 0; i < deltas; ++i) body += chunk({{"content", "tok "}}, nullptr);
  body += chunk(Value::object(), "stop");
  return body + "data: [DONE]\n\n";
}

std::string antigravity_answer(int deltas) {
  std::string body;
  const auto chunk = [](const char* text, const char* finish) {
    Value candidate = {
        {"content", {{"role", "model"}, {"parts", Value::array({{{"text", text}}})}}}};
    if (finish) candidate["finishReason"] = finish;
    return "data: " +
           json::write(Value{{"response", {{"candidates", Value::array({candidate})}}}}) + "\n\n";
  };
  for (int i = 0; i + 1 < deltas; ++i) body += chunk("tok ", nullptr);
  return body + chunk("tok ", "STOP");
}

struct Run {
  double cpu = 0;
  size_t events = 0;
  size_t text = 0;
};

Run through_plugin(harness::ProviderHost& providers, const std::string& provider,
                   const Value& request) {
  harness::StreamRequest call;
  call.request = json::write(request);
  Run run;
  call.on_event = [&](const std::string&) {
    ++run.events;
    return 0;
  };
  const double start = cpu_seconds();
  auto outcome = providers.stream(provider, call);
  run.cpu = cpu_seconds() - start;
  if (!outcome || outcome->result != 0) {
    std::fprintf(stderr, "%s stream failed\n", provider.c_str());
    std::exit(1);
  }
  auto message = json::parse(outcome->final_message);
  if (!message || !(*message)["content"].is_array() || (*message)["content"].empty()) {
    std::fprintf(stderr, "%s answered: %s\n", provider.c_str(), outcome->final_message.c_str());
    std::exit(1);
  }
  run.text = (*message)["content"][0]["text"].get<std::string>().size();
  return run;
}

Value context() {
  return {{"messages", Value::array({{{"role", "user"}, {"content", "go"}, {"timestamp", 0}}})}};
}

}  // namespace

int main(int argc, char** argv) {
  const int deltas = argc > 1 ? std::atoi(argv[1]) : 20000;
  auto server = http::testing::ScriptedServer::start();
  if (!server) return 1;
  server->script("/v1/chat/completions", Value::array({sse_attempt(compatible_answer(deltas))}));
  server->script("/v1internal:streamGenerateContent",
                 Value::array({sse_attempt(antigravity_answer(deltas))}));

  harness::Host host;
  harness::ProviderHost providers(host);
  if (auto loaded = host.load(QEL_PROVIDERS_PLUGIN); !loaded || *loaded != 0) return 1;

  const Value compatible = {
      {"model",
       {{"id", "bench"},
        {"name", "bench"},
        {"api", "openai-completions"},
        {"provider", "proxy"},
        {"baseUrl", server->url("/v1")},
        {"reasoning", false},
        {"input", Value::array({"text"})},
        {"cost", {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}},
        {"contextWindow", 0},
        {"maxTokens", 0}}},
      {"context", context()},
      {"options", Value::object()}};
  Value antigravity = compatible;
  antigravity["model"]["id"] = "antigravity-gemini-3.5-flash";
  antigravity["model"]["api"] = "google-generative-ai";
  antigravity["model"]["provider"] = "antigravity";
  antigravity["model"]["baseUrl"] = server->url("");
  antigravity["options"] = {{"apiKey", "bench-token|bench-project"}};

  // Alternate, keep the best of three of each.
  Run best_compatible, best_antigravity;
  best_compatible.cpu = best_antigravity.cpu = 1e9;
  for (int round = 0; round < 3; ++round) {
    Run c = through_plugin(providers, "proxy", compatible);
    Run a = through_plugin(providers, "antigravity", antigravity);
    if (c.cpu < best_compatible.cpu) best_compatible = c;
    if (a.cpu < best_antigravity.cpu) best_antigravity = a;
  }
  providers.destroy_all();
  std::printf("deltas %d: OpenAI-compatible provider %.3f s CPU (%zu events, %zu bytes of text)\n",
              deltas, best_compatible.cpu, best_compatible.events, best_compatible.text);
  std::printf("deltas %d: Antigravity stream         %.3f s CPU (%zu events, %zu bytes of text)\n",
              deltas, best_antigravity.cpu, best_antigravity.events, best_antigravity.text);
  std::printf("ratio Antigravity / OpenAI-compatible: %.2f (target at most 2.00)\n",
              best_antigravity.cpu / best_compatible.cpu);
  return 0;
}
