// The streaming client's cost per delta against a plain read of the same
// stream. One local server sends 100 000 small deltas; three readers take
// them in the same run:
//   plain:  curl_easy_perform and a minimal split at "\n\n" (the floor),
//   layer:  the HTTP loop and the event-stream reader (what the client adds
//           to reading the bytes),
//   client: the whole chat-completions stream, chunks parsed into events
//           and drained by a consumer thread.
// CPU time is the process's (every thread), per delta. Prints the ratios.
// With the official OpenAI client installed (scripts/install-openai-peer.sh)
// the same answer is also read by that client's streaming parser under
// node, and the ratio of its CPU per delta to the stream's is printed.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "qel/ai/http_client.hpp"
#include "qel/ai/openai_completions.hpp"
#include "qel/http/loop.hpp"
#include "qel/http/testing/servers.hpp"
#include "sse.hpp"

namespace {

// Also the count given to the server's script; the client stream and the node reader are both
// checked against it.
constexpr int kDeltas = 100000;
// One whole event of 47 bytes, closed by its blank line. The content is a single byte, so the
// length of the final text equals the number of deltas received.
constexpr std::string_view kDelta = "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n";

// Set by main before the benchmarks run. The server itself is owned by a local of main, so this
// pointer must not be used after main returns.
qel::http::testing::ScriptedServer* server = nullptr;
// CPU seconds per delta, overwritten on each iteration, so main prints the last one. A value stays
// 0 when its benchmark did not run, for example when a filter left it out.
double plain_per_delta = 0;
double layer_per_delta = 0;
double client_per_delta = 0;

// User plus system time of the process in seconds: 1 s and 250000 us give 1.25. Time spent blocked
// costs nothing here, but work done by another thread between two readings is counted too.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct PlainSplit {
  // Bytes after the last complete event, kept until a later callback brings the rest.
  std::string pending;
  long events = 0;
};

// Counts the complete events in what has arrived so far. With "data: a\n\ndata: b" the first blank
// line is found at 7, one event is counted, from moves to 9, and "data: b" stays pending for the
// next call.
size_t plain_write(char* data, size_t size, size_t count, void* user) {
  auto* split = static_cast<PlainSplit*>(user);
  split->pending.append(data, size * count);
  std::size_t from = 0;
  while (true) {
    const std::size_t end = split->pending.find("\n\n", from);
    if (end == std::string::npos) break;
    if (split->pending.compare(from, 5, "data:") == 0) ++split->events;
    from = end + 2;
  }
  // Erased once after the loop and not per event, so the remaining bytes are moved once per
  // callback.
  split->pending.erase(0, from);
  // libcurl takes any other count than the one it passed as a write error and ends the transfer.
  return size * count;
}

void record(benchmark::State& state, double& per_delta, double cpu, long deltas) {
  per_delta = cpu / static_cast<double>(deltas);
  state.counters["cpu_ns_per_delta"] = per_delta * 1e9;
  state.counters["deltas"] = static_cast<double>(deltas);
}

void BM_PlainCurl(benchmark::State& state) {
  for (auto _ : state) {
    PlainSplit split;
    CURL* easy = curl_easy_init();
    const std::string url = server->url("/v1/chat/completions");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // Makes the request a POST. libcurl keeps this pointer without copying the data, which a
    // literal allows.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, plain_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &split);
    // The handle is set up before the first reading and freed after the second, so only the
    // transfer is measured.
    const double before = cpu_seconds();
    curl_easy_perform(easy);
    const double cpu = cpu_seconds() - before;
    curl_easy_cleanup(easy);
    record(state, plain_per_delta, cpu, split.events);
  }
}

// The loop and the reader; events are counted, not parsed.
class LayerHandler : public qel::http::TransferHandler {
 public:
  LayerHandler() { reader_.keep_lines(false); }
  qel::http::BodyAction on_body(std::string_view bytes) override {
    reader_.on_chunk(bytes);
    drain();
    return qel::http::BodyAction::Continue;
  }
  void on_complete(const qel::http::TransferOutcome&) override {
    // The reader is told of the end before the last drain, so an event it releases only then is
    // still counted.
    reader_.on_end();
    drain();
    // Setting the flag under the mutex keeps the wake-up from falling between the waiter's check
    // and its sleep.
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  // Blocks until the transfer is complete. The counter is changed without the lock, so it may be
  // read only once done_ has been seen under the mutex, after the last drain.
  long wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    return events_;
  }

 private:
  // One chunk can hold many events or only part of one, so this reads until the reader has nothing
  // more to give.
  void drain() {
    qel::http::SseEventView event;
    while (reader_.read_view(event)) ++events_;
  }
  qel::ai::SseReader reader_{qel::http::CancelToken()};
  long events_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

void BM_HttpLayerAndSseReader(benchmark::State& state) {
  auto loop = std::move(*qel::http::Loop::create());
  auto client = *qel::http::Client::create({});
  for (auto _ : state) {
    // A new handler per iteration, since done_ and events_ are not reset. It is shared because
    // this thread still waits on it after passing it to the loop.
    auto handler = std::make_shared<LayerHandler>();
    qel::http::Request request;
    request.method = "POST";
    request.url = server->url("/v1/chat/completions");
    request.body = std::string("{}");
    const double before = cpu_seconds();
    loop->start(client, request, handler);
    const long events = handler->wait();
    record(state, layer_per_delta, cpu_seconds() - before, events);
  }
}

void BM_ChatCompletionsStream(benchmark::State& state) {
  auto loop = std::move(*qel::http::Loop::create());
  qel::ai::Model model;
  model.id = "bench";
  model.provider = "bench";
  model.baseUrl = server->url("/v1");
  model.compat = qel::ai::OpenaiCompletionsCompat{};
  // The scripted body repeats content deltas alone and has no finish reason, so the model is
  // declared as one that sends none.
  std::get<qel::ai::OpenaiCompletionsCompat>(*model.compat).supportsFinishReason = false;
  qel::ai::OpenAiCompletionsProvider provider;
  provider.name = "bench";
  provider.keyRequired = false;
  provider.client = *qel::ai::build_ai_http_client(model.baseUrl);
  for (auto _ : state) {
    const double before = cpu_seconds();
    qel::ai::EventStream stream =
        qel::ai::stream_openai_completions(provider, model, {}, {}, *loop);
    long events = 0;
    std::size_t text = 0;
    while (auto event = stream.next()) {
      ++events;
      if (auto* done = std::get_if<qel::ai::DoneEvent>(&*event)) {
        // Deltas are counted by the bytes of the final text and not by the events, whose number
        // need not match. Without a done event the length stays 0 and the check below reports an
        // error.
        text = std::get<qel::ai::TextContent>(done->message.content.at(0)).text.size();
      }
    }
    const double cpu = cpu_seconds() - before;
    if (text != kDeltas) state.SkipWithError("the stream lost deltas");
    state.counters["events"] = static_cast<double>(events);
    record(state, client_per_delta, cpu, static_cast<long>(text));
  }
}

// The official client's CPU per delta on the same answer, or 0 when it is
// not installed or did not run.
double openai_client_per_delta() {
  const char* given = std::getenv("QEL_OPENAI_PEER");
  const std::string peer = given != nullptr ? given : QEL_OPENAI_PEER_DEFAULT;
  if (!std::filesystem::exists(peer + "/node_modules/openai")) return 0;
  // The reader's path is joined to the literals around it by the preprocessor, so that macro must
  // expand to a string literal.
  const std::string command =
      "node '" QEL_OPENAI_READER "' '" + peer + "' '" + server->url("/v1/chat/completions") + "' 3";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  double ns = 0;
  long chunks = 0;
  const int read = std::fscanf(pipe, "ns_per_chunk %lf chunks %ld", &ns, &chunks);
  // pclose comes first so that it runs whatever was read. The result counts only with exit status
  // 0, both fields read and the full number of chunks; "ns_per_chunk 2500 chunks 100000" then
  // gives 0.0000025 seconds, the unit of the other figures.
  if (pclose(pipe) != 0 || read != 2 || chunks != kDeltas) return 0;
  return ns / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  auto started = qel::http::testing::ScriptedServer::start();
  if (!started) return 1;
  server = started.get();
  qel::json::Value answer = qel::json::Value::object();
  answer["status"] = 200;
  answer["headers"] =
      qel::json::Value::array({qel::json::Value::array({"content-type", "text/event-stream"})});
  // One entry describes the whole body: 100 000 times 47 bytes, about 4.7 MB.
  answer["repeat"] = {{"data", std::string(kDelta)}, {"count", kDeltas}};
  server->script("/v1/chat/completions", qel::json::Value::array({answer}));

  // The iteration count is fixed, so the library does not choose its own and each benchmark
  // streams the full answer three times.
  benchmark::RegisterBenchmark("plain_curl_and_split", BM_PlainCurl)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("http_layer_and_sse_reader", BM_HttpLayerAndSseReader)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("chat_completions_stream", BM_ChatCompletionsStream)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The plain read is the divisor of both ratios, so nothing is printed without it.
  if (plain_per_delta > 0) {
    std::printf("plain curl + split:        %8.1f ns CPU per delta\n", plain_per_delta * 1e9);
    std::printf("HTTP layer + SSE reader:   %8.1f ns CPU per delta (%.2fx plain; target 1.5x)\n",
                layer_per_delta * 1e9, layer_per_delta / plain_per_delta);
    std::printf("chat-completions stream:   %8.1f ns CPU per delta (%.2fx plain; target 6x)\n",
                client_per_delta * 1e9, client_per_delta / plain_per_delta);
  }
  // The stream's cost is the divisor here: 5000 ns against 2500 ns prints 2.00x.
  if (const double openai = openai_client_per_delta(); openai > 0 && client_per_delta > 0) {
    std::printf(
        "official OpenAI client:    %8.1f ns CPU per delta (%.2fx the stream; stay above 1x)\n",
        openai * 1e9, openai / client_per_delta);
  } else {
    std::printf("official OpenAI client: not installed (scripts/install-openai-peer.sh)\n");
  }
  return 0;
}
