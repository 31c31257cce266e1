// What the events of one answer cost the host against what the server sent
// for it, in one run. First the answers a model gives every day (dozens of
// parallel tool calls, a long text before them, Antigravity going back to
// thinking after a long text), both streams: the event JSON over the bound
// (16 bytes for each byte of the body and 64 MiB; at most 1) and how the
// answer ended (it must not be the budget's error). Then the lag of
// thinking and of the first text delta at a model's pace (75 tokens a
// second, after 40 s and 120 s of thinking, and across a pause of 3 s), on
// each stream's state with an injected clock. Then the patterns that would
// make the host pay most, each at a size N and at 4N: the bound ratio, and
// how event bytes and the process's CPU grow from N to 4N (target: about
// 4).
// - a long text, then 1-byte thinking and text in turn;
// - 1 KiB of thinking and of text in turn;
// - thinking at a steady pace, on the stream state with a clock of the
//   benchmark's own (no wall time passes);
// - 1 000 tool calls open at once, their 1-byte fragments round-robin;
// - an Antigravity function call with long arguments (1, 4 and 8 MiB),
//   through the plug-in and on the stream's state alone.
// The first two run through both streams, the pace through both stream
// states.
//   qel_providers_budget_bench [KIB]   (default 1024: the long text's size)
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "antigravity/sse.hpp"
#include "antigravity/stream.hpp"
#include "bench_streams.hpp"
#include "budget_pace.hpp"
#include "qel/ai/chat_chunks.hpp"
#include "qel/harness/host.hpp"
#include "qel/harness/provider.hpp"
#include "qel/http/testing/servers.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/provider/event_writer.hpp"

namespace {

using namespace qel;
using json::Value;
using providers::bench::chat_chunk;
using providers::bench::cpu_seconds;
using providers::bench::evict_caches;
using providers::bench::proxy_request;
using providers::bench::sse_pieces;

constexpr const char* kGenerate = "/v1internal:streamGenerateContent";
constexpr std::size_t kMiB = std::size_t{1} << 20;

struct Figure {
  std::size_t sse = 0;     // bytes of the body
  std::size_t events = 0;  // bytes of event JSON the host received
  double cpu = 0;
  std::string ending;  // the final message's stop reason, and its error
};

double ratio_to_bound(std::size_t events, std::size_t sse) {
  return static_cast<double>(events) / static_cast<double>(16 * sse + ai::kEventBytesAllowance);
}

double ratio_to_bound(const Figure& f) {
  return ratio_to_bound(f.events, f.sse);
}

void print_case(const char* what, const Figure& n, const Figure& n4) {
  std::printf(
      "%s: N %.2f MB body, %.2f MB events, bound ratio %.3f, %.3f s CPU (%s); 4N %.2f MB body, "
      "%.2f MB events, bound ratio %.3f, %.3f s CPU (%s); growth x4 of the body gives bytes x%.2f, "
      "CPU x%.2f (bound ratio at most 1, growth about 4)\n",
      what, n.sse / 1e6, n.events / 1e6, ratio_to_bound(n), n.cpu, n.ending.c_str(), n4.sse / 1e6,
      n4.events / 1e6, ratio_to_bound(n4), n4.cpu, n4.ending.c_str(),
      static_cast<double>(n4.events) / static_cast<double>(std::max<std::size_t>(n.events, 1)),
      n4.cpu / std::max(n.cpu, 1e-6));
}

// Pieces of a body, each `data` sent `count` times in one write.
struct Body {
  Value pieces = Value::array();
  std::size_t bytes = 0;
  void add(const std::string& data, std::size_t count = 1) {
    pieces.push_back({{"data", data}, {"count", count}});
    bytes += data.size() * count;
  }
};

std::string gemini_chunk(const Value& parts, const char* finish = nullptr) {
  Value candidate = {{"content", {{"role", "model"}, {"parts", parts}}}};
  if (finish) candidate["finishReason"] = finish;
  return "data: " + json::write(Value{{"response", {{"candidates", Value::array({candidate})}}}}) +
         "\n\n";
}

std::string gemini_text(const std::string& text, bool thought = false) {
  Value part = {{"text", text}};
  if (thought) part["thought"] = true;
  return gemini_chunk(Value::array({part}));
}

std::string compatible_text(const std::string& text, bool thought = false) {
  return chat_chunk({{thought ? "reasoning_content" : "content", text}});
}

std::string compatible_end(const char* reason = "stop") {
  return chat_chunk(Value::object(), reason) + "data: [DONE]\n\n";
}

class Bench {
 public:
  Bench() : server_(http::testing::ScriptedServer::start()), providers_(host_) {
    if (!server_) std::exit(1);
    if (auto loaded = host_.load(QEL_PROVIDERS_PATH); !loaded || *loaded != 0) std::exit(1);
  }
  ~Bench() { providers_.destroy_all(); }

  // Each run starts with cold caches (evict_caches).
  Figure compatible(const Body& body) {
    server_->script("/v1/chat/completions", Value::array({sse_pieces(body.pieces)}));
    return run("proxy", proxy_request(server_->url("/v1")), body.bytes);
  }

  Figure antigravity(const Body& body) {
    server_->script(kGenerate, Value::array({sse_pieces(body.pieces)}));
    Value request = proxy_request(server_->url("/v1"));
    request["model"]["id"] = "antigravity-gemini-3.5-flash";
    request["model"]["api"] = "google-generative-ai";
    request["model"]["provider"] = "antigravity";
    request["model"]["baseUrl"] = server_->url("");
    request["options"] = {{"apiKey", "bench-token|bench-project"}};
    return run("antigravity", request, body.bytes);
  }

 private:
  Figure run(const std::string& provider, const Value& request, std::size_t sse) {
    harness::StreamRequest call;
    call.request = json::write(request);
    call.keep_events = false;
    Figure figure;
    figure.sse = sse;
    call.on_event = [&](std::string_view event) {
      figure.events += event.size();
      return 0;
    };
    evict_caches();
    const double cpu = cpu_seconds();
    auto outcome = providers_.stream(provider, call);
    figure.cpu = cpu_seconds() - cpu;
    auto message = outcome ? json::parse(outcome->final_message) : Result<Value>(fail("no stream"));
    if (!message) {
      std::fprintf(stderr, "%s stream failed\n", provider.c_str());
      std::exit(1);
    }
    figure.ending = json::string_member_or(*message, "stopReason", "?");
    if (const std::string* error = json::string_member(*message, "errorMessage")) {
      figure.ending += ": " + error->substr(0, 80);
    }
    return figure;
  }

  std::unique_ptr<http::testing::ScriptedServer> server_;
  harness::Host host_;
  harness::ProviderHost providers_;
};

// A long text of `text_bytes`, then `turns` of a byte of thinking and a
// byte of text.
template <class Chunk>
Body text_then_alternation(std::size_t text_bytes, std::size_t turns, Chunk chunk,
                           const std::string& end) {
  Body body;
  const std::size_t piece = 64 * 1024;
  body.add(chunk(std::string(piece, 'x'), false), text_bytes / piece);
  body.add(chunk("t", true) + chunk("y", false), turns);
  body.add(end);
  return body;
}

template <class Chunk>
Body kibibyte_turns(std::size_t turns, Chunk chunk, const std::string& end) {
  Body body;
  const std::string kibibyte(1024, 'k');
  body.add(chunk(kibibyte, true) + chunk(kibibyte, false), turns);
  body.add(end);
  return body;
}

// `calls` tool calls opened in turn, then `rounds` rounds of a 1-byte
// fragment for each.
Body round_robin(std::size_t calls, std::size_t rounds) {
  const auto element = [](std::size_t index, Value function) {
    Value call = {{"index", index}, {"function", std::move(function)}};
    return chat_chunk({{"tool_calls", Value::array({std::move(call)})}});
  };
  Body body;
  for (std::size_t i = 0; i < calls; ++i) {
    Value function = {{"name", "read"}, {"arguments", "["}};
    Value call = {{"index", i}, {"id", "c" + std::to_string(i)}, {"function", function}};
    body.add(chat_chunk({{"tool_calls", Value::array({call})}}));
  }
  std::string round;
  for (std::size_t i = 0; i < calls; ++i) round += element(i, {{"arguments", "1"}});
  body.add(round, rounds);
  std::string close;
  for (std::size_t i = 0; i < calls; ++i) close += element(i, {{"arguments", "]"}});
  body.add(close + compatible_end("tool_calls"));
  return body;
}

Body long_function_call(std::size_t bytes) {
  std::string content;
  while (content.size() < bytes) content += "line of the file ";
  content.resize(bytes);
  const Value call = {
      {"id", "call-1"}, {"name", "write"}, {"args", {{"path", "a.txt"}, {"content", content}}}};
  Body body;
  body.add(gemini_text("go"));
  body.add(gemini_chunk(Value::array({{{"functionCall", call}}}), "STOP"));
  return body;
}

// Tool-call arguments of about `bytes`: a file to write.
std::string call_arguments(std::size_t bytes) {
  std::string content;
  while (content.size() + 32 < bytes) content += "line of the file ";
  return json::write(Value{{"path", "a.txt"}, {"content", content}});
}

// An ordinary answer on either stream: text or thinking in pieces, tool
// calls whole or in fragments (the compatible stream's only).
class OrdinaryAnswer {
 public:
  explicit OrdinaryAnswer(bool compatible) : compatible_(compatible) {}
  OrdinaryAnswer& text(std::size_t bytes, std::size_t piece, bool thinking = false) {
    std::string words;
    while (words.size() < piece) words += "word ";
    words.resize(piece);
    body_.add(compatible_ ? compatible_text(words, thinking) : gemini_text(words, thinking),
              bytes / piece);
    return *this;
  }
  OrdinaryAnswer& calls(std::size_t count, std::size_t bytes, std::size_t fragment = 0) {
    for (std::size_t i = 0; i < count; ++i, ++calls_) {
      const std::string id = "call-" + std::to_string(calls_);
      const std::string arguments = call_arguments(bytes);
      if (!compatible_) {
        const Value call = {{"id", id}, {"name", "write"}, {"args", *json::parse(arguments)}};
        body_.add(gemini_chunk(Value::array({{{"functionCall", call}}})));
        continue;
      }
      const std::size_t first = fragment == 0 ? arguments.size() : fragment;
      const auto element = [&](Value function, bool opening) {
        Value call = {{"index", calls_}, {"function", std::move(function)}};
        if (opening) call["id"] = id;
        return chat_chunk({{"tool_calls", Value::array({std::move(call)})}});
      };
      body_.add(element({{"name", "write"}, {"arguments", arguments.substr(0, first)}}, true));
      for (std::size_t at = first; at < arguments.size(); at += fragment) {
        body_.add(element({{"arguments", arguments.substr(at, fragment)}}, false));
      }
    }
    return *this;
  }
  Body body() const {
    Body whole = body_;
    whole.add(compatible_ ? compatible_end(calls_ == 0 ? "stop" : "tool_calls")
                          : gemini_chunk(Value::array(), "STOP"));
    return whole;
  }

 private:
  bool compatible_;
  Body body_;
  std::size_t calls_ = 0;
};

void print_ordinary(const char* what, const Figure& f) {
  std::printf("%s: %.3f MB body, %.2f MB events, bound ratio %.3f, %.3f s CPU (%s)\n", what,
              f.sse / 1e6, f.events / 1e6, ratio_to_bound(f), f.cpu, f.ending.c_str());
}

void print_pace(const char* what, const providers::bench::PaceFigure& f) {
  std::printf(
      "%s: thinking lag p50 %.0f ms, p99 %.0f ms, max %.0f ms; first text delta %.0f ms; %.2f MB "
      "events, bound ratio %.3f\n",
      what, f.p50_ms, f.p99_ms, f.max_ms, f.first_text_ms, f.events / 1e6,
      ratio_to_bound(f.events, f.sse));
}

// Writes each event as the host would receive it and counts the bytes.
class HostCount {
 public:
  explicit HostCount(ai::EventStream& stream) : stream_(stream) {}
  void drain() {
    while (true) {
      auto next = stream_.next_for(std::chrono::nanoseconds(0));
      if (next.kind != ai::EventStream::Received::Event) return;
      const ai::EventKind kind = ai::event_kind(*next.event);
      if (kind == ai::EventKind::Done || kind == ai::EventKind::Error) continue;
      const abi::HostStr text = writer_.write(*next.event);
      bytes += text.len;
      std::free(const_cast<char*>(text.ptr));
    }
  }
  std::size_t bytes = 0;

 private:
  ai::EventStream& stream_;
  sdk::provider::HostEventWriter writer_;
};

// The figure of a paced stream that ended well, once the host has taken
// its last events; `cpu` is the CPU time at its start.
Figure paced_figure(Figure figure, HostCount& host, double cpu) {
  host.drain();
  figure.cpu = cpu_seconds() - cpu;
  figure.events = host.bytes;
  figure.ending = "stop";
  return figure;
}

// A new answer's state on the Antigravity stream.
providers::antigravity::AntigravityStreamState antigravity_state() {
  const Value model = {
      {"id", "bench"}, {"api", "google-generative-ai"}, {"provider", "antigravity"}};
  return providers::antigravity::partial_message(model, 0);
}

// `bytes` of thinking at 4 KB/s, 64 bytes a chunk every 16 ms, on the
// compatible stream's state: each chunk is applied at its own time, and
// the 40 ms rule is offered between chunks as the timer would.
Figure compatible_pace(std::size_t bytes) {
  auto [sender, stream] = ai::new_event_stream();
  HostCount host(stream);
  ai::Model model;
  model.id = "bench";
  model.provider = "proxy";
  const auto t0 = std::chrono::steady_clock::now();
  ai::ChatStreamState state = ai::new_chat_stream_state(model, t0);
  Figure figure;
  const double cpu = cpu_seconds();
  const std::string words(64, 'w');
  const std::string chunk = compatible_text(words, true);
  const auto parsed = *json::parse(chunk.substr(6));
  ai::emit_start(state, sender);
  for (std::size_t i = 0; i * 64 < bytes; ++i) {
    const auto at = t0 + std::chrono::milliseconds(16 * i);
    ai::receive_answer_bytes(state, chunk.size());
    figure.sse += chunk.size();
    ai::flush_due_deltas(state, sender, at);
    ai::parse_chat_chunk(state, sender, parsed, at);
    host.drain();
  }
  const std::string end = compatible_text("done") + compatible_end();
  ai::receive_answer_bytes(state, end.size());
  figure.sse += end.size();
  ai::parse_chat_chunk(state, sender, *json::parse(compatible_text("done").substr(6)),
                       t0 + std::chrono::hours(1));
  ai::finish_chat_stream(state, sender, model);
  return paced_figure(figure, host, cpu);
}

// The same on the Antigravity stream's state.
Figure antigravity_pace(std::size_t bytes) {
  namespace ag = providers::antigravity;
  auto [sender, stream] = ai::new_event_stream();
  HostCount host(stream);
  ag::AntigravityStreamState state = antigravity_state();
  const auto t0 = std::chrono::steady_clock::now();
  state.last_flush = t0;
  Figure figure;
  const double cpu = cpu_seconds();
  const std::string chunk = gemini_text(std::string(64, 'w'), true);
  const Value parsed = ag::unwrap_response(*json::parse(chunk.substr(6)));
  for (std::size_t i = 0; i * 64 < bytes; ++i) {
    state.now = t0 + std::chrono::milliseconds(16 * i);
    state.budget.receive(chunk.size());
    figure.sse += chunk.size();
    if (!ag::offer_held(state, sender, true)) std::exit(1);
    if (!ag::handle_response_chunk(state, parsed, sender)) std::exit(1);
    host.drain();
  }
  const std::string end = gemini_chunk(Value::array({{{"text", "done"}}}), "STOP");
  state.budget.receive(end.size());
  figure.sse += end.size();
  state.now = t0 + std::chrono::hours(1);
  if (!ag::handle_response_chunk(state, ag::unwrap_response(*json::parse(end.substr(6))), sender)) {
    std::exit(1);
  }
  return paced_figure(figure, host, cpu);
}

// The long function call on the Antigravity stream's state alone, its
// events written as the host receives them: the best of three, in seconds.
double function_call_alone(std::size_t bytes) {
  namespace ag = providers::antigravity;
  const Body body = long_function_call(bytes);
  const std::string line = body.pieces[1]["data"].get<std::string>();
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto [sender, stream] = ai::new_event_stream();
    HostCount host(stream);
    ag::AntigravityStreamState state = antigravity_state();
    state.budget.receive(body.bytes);
    evict_caches();
    const double cpu = cpu_seconds();
    Value chunk = ag::unwrap_response(*json::parse(std::string_view(line).substr(6)));
    if (!ag::handle_response_chunk(state, std::move(chunk), sender)) std::exit(1);
    host.drain();
    best = std::min(best, cpu_seconds() - cpu);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // Memory freed stays with the process: on this kind of machine the first
  // touch of a page costs far more than the bytes written to it, and a
  // buffer of a few MiB mapped afresh for each event would measure the
  // kernel, not the stream.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const std::size_t kib = argc > 1 ? static_cast<std::size_t>(std::atoll(argv[1])) : 1024;
  const std::size_t unit = std::max<std::size_t>(kib, 64) * 1024;  // N's long text
  Bench bench;
  // Ordinary answers at their own sizes; the smoke run (a small KIB) keeps
  // to the smaller ones.
  const bool full = kib >= 1024;
  for (const bool compatible : {true, false}) {
    const char* kind = compatible ? "OpenAI-compatible" : "Antigravity";
    const auto run = [&](const char* what, const OrdinaryAnswer& answer) {
      const Body body = answer.body();
      const std::string label = std::string(what) + ", " + kind;
      print_ordinary(label.c_str(), compatible ? bench.compatible(body) : bench.antigravity(body));
    };
    if (compatible) {
      run("30 calls of 1 KB, whole", OrdinaryAnswer(true).calls(30, 1000));
      run("30 calls of 1 KB, 16-byte fragments", OrdinaryAnswer(true).calls(30, 1000, 16));
    }
    run("20 KB of text, 30 calls of 200 B",
        OrdinaryAnswer(compatible).text(20000, 16).calls(30, 200));
    if (!full) continue;
    run("20 KB of text, 100 calls of 1 KB",
        OrdinaryAnswer(compatible).text(20000, 16).calls(100, 1000));
    run("8 calls of 32 KiB", OrdinaryAnswer(compatible).calls(8, 32 * 1024));
    run("16 calls of 8 KiB", OrdinaryAnswer(compatible).calls(16, 8 * 1024));
    if (!compatible) {
      run("thinking, 1 MiB of text, thinking again, text", OrdinaryAnswer(false)
                                                               .text(2000, 16, true)
                                                               .text(kMiB, 1024)
                                                               .text(2000, 16, true)
                                                               .text(1000, 16));
    }
  }
  {
    namespace pb = providers::bench;
    const int seconds[] = {full ? 40 : 4, full ? 120 : 8};
    for (const int s : seconds) {
      const std::string compatible =
          std::to_string(s) + " s of thinking at 75 tokens/s, OpenAI-compatible";
      print_pace(compatible.c_str(), pb::compatible_paced(s));
      const std::string antigravity =
          std::to_string(s) + " s of thinking at 75 tokens/s, Antigravity";
      print_pace(antigravity.c_str(), pb::antigravity_paced(s));
    }
    const int s = seconds[1];
    const auto pause = std::chrono::milliseconds(3000);
    const pb::PaceFigure compatible = pb::compatible_paced(s, pause);
    const pb::PaceFigure antigravity = pb::antigravity_paced(s, pause);
    std::printf(
        "a 3 s pause halfway through %d s of thinking: the thinking held when it began goes out "
        "%.0f ms late (OpenAI-compatible), %.0f ms (Antigravity); target 40\n",
        s, compatible.paused_ms, antigravity.paused_ms);
  }
  const auto both = [&](const char* what, auto make_compatible, auto make_antigravity) {
    const std::string compatible = std::string(what) + ", OpenAI-compatible";
    print_case(compatible.c_str(), bench.compatible(make_compatible(1)),
               bench.compatible(make_compatible(4)));
    const std::string antigravity = std::string(what) + ", Antigravity";
    print_case(antigravity.c_str(), bench.antigravity(make_antigravity(1)),
               bench.antigravity(make_antigravity(4)));
  };
  const std::size_t turns = std::max<std::size_t>(unit / 4096, 16);
  both(
      "long text then 1-byte thinking and text in turn",
      [&](std::size_t k) {
        return text_then_alternation(k * unit, k * turns, compatible_text, compatible_end());
      },
      [&](std::size_t k) {
        return text_then_alternation(k * unit, k * turns, gemini_text,
                                     gemini_chunk(Value::array(), "STOP"));
      });
  const std::size_t kibibyte_pairs = std::max<std::size_t>(unit / 512, 16);
  both(
      "1 KiB of thinking and of text in turn",
      [&](std::size_t k) {
        return kibibyte_turns(k * kibibyte_pairs, compatible_text, compatible_end());
      },
      [&](std::size_t k) {
        return kibibyte_turns(k * kibibyte_pairs, gemini_text,
                              gemini_chunk(Value::array(), "STOP"));
      });
  const std::size_t paced = std::max<std::size_t>(unit / 8, 4096);
  print_case("thinking at 4 KB/s, injected clock, OpenAI-compatible", compatible_pace(paced),
             compatible_pace(4 * paced));
  print_case("thinking at 4 KB/s, injected clock, Antigravity", antigravity_pace(paced),
             antigravity_pace(4 * paced));
  const std::size_t calls = kib >= 1024 ? 1000 : 100;
  const std::size_t rounds = std::max<std::size_t>(unit / 16384, 4);
  print_case("1 000 tool calls open, 1-byte fragments round-robin",
             bench.compatible(round_robin(calls, rounds)),
             bench.compatible(round_robin(calls, 4 * rounds)));
  std::vector<Figure> calls_by_size;
  // The best of three each: the first run of a size touches memory the
  // process never had, which costs more than the run itself here.
  for (const std::size_t mebibytes : {1, 4, 8}) {
    const Body body = long_function_call(mebibytes * unit);
    Figure best = bench.antigravity(body);
    for (int round = 0; round < 2; ++round) {
      const Figure again = bench.antigravity(body);
      if (again.cpu < best.cpu) best = again;
    }
    calls_by_size.push_back(best);
  }
  print_case("Antigravity function call, 1 and 4 units", calls_by_size[0], calls_by_size[1]);
  std::printf(
      "Antigravity function call, 8 units: %.2f MB events, bound ratio %.3f, %.3f s CPU; x8 of "
      "the arguments gives CPU x%.2f (target at most 10)\n",
      calls_by_size[2].events / 1e6, ratio_to_bound(calls_by_size[2]), calls_by_size[2].cpu,
      calls_by_size[2].cpu / std::max(calls_by_size[0].cpu, 1e-6));
  const double one = function_call_alone(unit);
  const double eight = function_call_alone(8 * unit);
  std::printf(
      "Antigravity function call on the stream state alone (parse, chunk, events written): 1 unit "
      "%.3f s, 8 units %.3f s CPU, x%.2f (target at most 10)\n",
      one, eight, eight / std::max(one, 1e-6));
  return 0;
}
