// Response chunks turned into the partial message and its events, usage and
// cost, stream errors, and the conversion of event objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "antigravity/events.hpp"
#include "antigravity/stream.hpp"
#include "antigravity/transport.hpp"
#include "qel/ai/content.hpp"
#include "qel/ai/event_stream.hpp"
#include "qel/json/reader.hpp"
#include "qel/json/value.hpp"

namespace qel::providers::antigravity {
namespace {

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value ? std::move(*value) : json::Value();
}

json::Value model(std::string_view id = "gemini-3-pro") {
  json::Value m = json::Value::object();
  m["id"] = id;
  m["api"] = "google-gemini-cli";
  m["provider"] = "antigravity";
  return m;
}

// Feeds chunks and describes every event the stream got, one line each.
struct ChunkRun {
  AntigravityStreamState state = partial_message(model(), 7);
  std::pair<ai::EventSender, ai::EventStream> channel = ai::new_event_stream();
  std::vector<std::string> events;
  std::vector<Result<ChunkOutcome>> outcomes;

  explicit ChunkRun(std::string_view id = "gemini-3-pro") { state = partial_message(model(id), 7); }

  void feed(std::string_view chunk_text) {
    outcomes.push_back(handle_response_chunk(state, parse(chunk_text), channel.first));
    while (true) {
      auto next = channel.second.next_for(std::chrono::nanoseconds(0));
      if (next.kind != ai::EventStream::Received::Event) break;
      events.push_back(describe(*next.event));
    }
  }

  static std::string describe(const ai::AssistantMessageEvent& event) {
    json::Value written = ai::assistant_event_to_json(event);
    std::string line(written["type"].get<std::string>());
    if (written.contains("contentIndex")) line += " " + written["contentIndex"].dump();
    if (written.contains("delta")) line += " " + written["delta"].get<std::string>();
    if (written.contains("content") && written["content"].is_string()) {
      line += " =" + written["content"].get<std::string>();
    }
    return line;
  }

  ChunkOutcome last() const {
    EXPECT_TRUE(outcomes.back().ok()) << outcomes.back().error();
    return outcomes.back().ok() ? *outcomes.back() : ChunkOutcome::Continue;
  }
};

std::string text_part(std::string_view text) {
  return R"({"candidates":[{"content":{"parts":[{"text":")" + std::string(text) + R"("}]}}]})";
}

TEST(PartialMessage, StartsEmptyWithTheModelsNames) {
  const AntigravityStreamState state = partial_message(model(), 0);
  EXPECT_EQ(
      state.output.dump(),
      R"({"role":"assistant","content":[],"api":"google-gemini-cli","provider":"antigravity",)"
      R"("model":"gemini-3-pro","usage":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,)"
      R"("totalTokens":0,"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"total":0}},)"
      R"("stopReason":"stop","timestamp":0})");
  const AntigravityStreamState bare = partial_message(json::Value("x"), 5);
  EXPECT_TRUE(bare.output["api"].is_null());
  EXPECT_TRUE(bare.output["model"].is_null());
}

TEST(ChunkHandling, TextAndThinkingBlocksOpenExtendAndClose) {
  ChunkRun run;
  run.feed(text_part("Hel"));
  EXPECT_EQ(run.last(), ChunkOutcome::Continue);
  run.feed(text_part("lo"));
  run.feed(R"({"candidates":[{"content":{"parts":[{"thought":true,"text":"hm"}]}}]})");
  run.feed(R"({"candidates":[{"content":{"parts":[{"text":"!"}]},"finishReason":"STOP"}]})");
  EXPECT_EQ(run.last(), ChunkOutcome::Done);
  EXPECT_EQ(run.events,
            (std::vector<std::string>{"text_start 0", "text_delta 0 Hel", "text_delta 0 lo",
                                      "text_end 0 =Hello", "thinking_start 1",
                                      "thinking_delta 1 hm", "thinking_end 1 =hm", "text_start 2",
                                      "text_delta 2 !", "text_end 2 =!"}));
  EXPECT_EQ(run.state.output["stopReason"], "stop");
  EXPECT_EQ(run.state.finish_reason, "STOP");
}

TEST(ChunkHandling, FinishReasons) {
  struct Case {
    const char* finish;
    const char* stop;  // nullptr: no finish
  };
  for (const Case& c : std::vector<Case>{{R"("MAX_TOKENS")", "length"},
                                         {R"("SAFETY")", "stop"},
                                         {"1", "stop"},
                                         {R"("")", nullptr},
                                         {"false", nullptr},
                                         {"0", nullptr}}) {
    ChunkRun run;
    run.feed(R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":)" +
             std::string(c.finish) + "}]}");
    if (c.stop == nullptr) {
      EXPECT_EQ(run.last(), ChunkOutcome::Continue) << c.finish;
      EXPECT_FALSE(run.state.finish_reason) << c.finish;
    } else {
      EXPECT_EQ(run.last(), ChunkOutcome::Done) << c.finish;
      EXPECT_EQ(run.state.output["stopReason"], c.stop) << c.finish;
    }
  }
}

TEST(ChunkHandling, ToolCallsKeepIdsOrMakeThemAndSetToolUse) {
  ChunkRun run;
  run.feed(text_part("let me"));
  run.feed(R"({"candidates":[{"content":{"parts":[)"
           R"({"functionCall":{"id":"c1","name":"read","args":{"p":1}}},)"
           R"({"functionCall":{"id":null}},)"
           R"({"functionCall":{"id":""}}]},"finishReason":"STOP"}]})");
  EXPECT_EQ(run.last(), ChunkOutcome::Done);
  EXPECT_EQ(run.events,
            (std::vector<std::string>{"text_start 0", "text_delta 0 let me", "text_end 0 =let me",
                                      "toolcall_start 1", "toolcall_end 1", "toolcall_start 2",
                                      "toolcall_end 2", "toolcall_start 3", "toolcall_end 3"}));
  const json::Value& content = run.state.output["content"];
  EXPECT_EQ(content[1].dump(),
            R"({"type":"toolCall","id":"c1","name":"read","arguments":{"p":1}})");
  const std::string made = content[2]["id"].get<std::string>();
  EXPECT_EQ(made.size(), 5u + 36u);
  EXPECT_TRUE(made.starts_with("call_"));
  EXPECT_EQ(content[2]["name"], "");
  EXPECT_EQ(content[2]["arguments"], json::Value::object());
  EXPECT_EQ(content[3]["id"], "");
  EXPECT_EQ(run.state.output["stopReason"], "toolUse");
}

TEST(ChunkHandling, SignaturesGoToTheRightBlock) {
  ChunkRun run;
  // Pending while no text block is open; a thinking block does not take it.
  run.feed(R"({"candidates":[{"content":{"parts":[{"thoughtSignature":"s1"},)"
           R"({"thought":true,"text":"t"},{"text":"a"}]}}]})");
  // A signature-only part while the text block is open replaces its
  // signature.
  run.feed(R"({"candidates":[{"content":{"parts":[{"thoughtSignature":"s2"}]}}]})");
  // thought with signature and no text: pending again, taken by the call.
  run.feed(R"({"candidates":[{"content":{"parts":[{"thought":true,"thoughtSignature":"s3"},)"
           R"({"functionCall":{"id":"c","name":"n"}}]}}]})");
  const json::Value& content = run.state.output["content"];
  EXPECT_FALSE(content[0].contains("thinkingSignature"));
  EXPECT_EQ(content[1]["textSignature"], "s2");
  EXPECT_EQ(content[2]["thoughtSignature"], "s3");
  EXPECT_FALSE(run.state.pending_signature);
}

TEST(ChunkHandling, SkipsPartsWithoutUsableText) {
  ChunkRun run;
  run.feed(R"({"candidates":[{"content":{"parts":[{"thought":true,"text":""},{"text":5},7]}}]})");
  run.feed(R"({"candidates":[]})");
  run.feed(R"({"usageMetadata":{"promptTokenCount":3}})");
  EXPECT_EQ(run.last(), ChunkOutcome::Continue);
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(run.state.output["usage"]["input"], 3);
}

TEST(ChunkHandling, NullReadsFailWithJavaScriptWording) {
  ChunkRun run;
  run.feed("null");
  EXPECT_EQ(run.outcomes.back().error(), "Cannot read properties of null (reading 'error')");
  run.feed(R"({"candidates":[{"content":{"parts":[{"text":"a"},null,{"text":"b"}]}}]})");
  EXPECT_EQ(run.outcomes.back().error(), "Cannot read properties of null (reading 'thought')");
  EXPECT_EQ(run.events, (std::vector<std::string>{"text_start 0", "text_delta 0 a"}));
}

TEST(ChunkHandling, ErrorChunkAppliesNothing) {
  ChunkRun run;
  run.feed(R"({"error":{"message":"boom"},"usageMetadata":{"promptTokenCount":9},)"
           R"("candidates":[{"content":{"parts":[{"text":"a"}]}}]})");
  EXPECT_EQ(run.outcomes.back().error(), "Antigravity stream error: boom");
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(run.state.output["usage"]["input"], 0);
}

TEST(ChunkHandling, GptOssWaitsForUsageAfterTheFinish) {
  ChunkRun run("openai/GPT-OSS-120b");
  run.feed(R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}]})");
  EXPECT_EQ(run.last(), ChunkOutcome::AwaitUsage);
  run.feed(R"({"candidates":[{"content":{"parts":[{"text":"late"}]}}]})");
  EXPECT_EQ(run.last(), ChunkOutcome::AwaitUsage);
  run.feed(R"({"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2}})");
  EXPECT_EQ(run.last(), ChunkOutcome::Done);
  EXPECT_EQ(run.events.size(), 3u);  // start, delta, end of "a" only
  EXPECT_EQ(run.state.output["usage"]["totalTokens"], 6);
}

TEST(StreamErrors, BuildOneLine) {
  struct Case {
    const char* chunk;
    const char* text;  // nullptr: nothing to report
  };
  const std::vector<Case> cases = {
      {R"({"error":{"status":"RESOURCE_EXHAUSTED","code":429,"message":"slow down"}})",
       "Antigravity stream error (RESOURCE_EXHAUSTED, code 429): slow down"},
      {R"({"error":{"status":"X","details":[{"reason":"X"}]}})", "Antigravity stream error (X)"},
      {R"({"error":{"status":"X","details":[{"reason":1},{"reason":"Y"},{"reason":"Z"}]}})",
       "Antigravity stream error (X, Y)"},
      {R"({"error":{"details":[{"reason":""},{"reason":"Y"}]}})", "Antigravity stream error"},
      {R"({"error":{"code":"E1","message":""}})", "Antigravity stream error (code E1)"},
      {R"({"error":{"code":true,"message":"m"}})", "Antigravity stream error: m"},
      {R"({"error":{}})", "Antigravity stream error"},
      {R"({"error":[1]})", "Antigravity stream error"},
      {R"({"error":"gone"})", "Antigravity stream error: gone"},
      {R"({"error":""})", "Antigravity stream error: "},
      {R"({"error":null})", "Antigravity stream error"},
      {R"({"error":false,"promptFeedback":{"blockReason":"SAFETY"}})", "Antigravity stream error"},
      {R"({"promptFeedback":{"blockReasonMessage":"no"}})", "Antigravity prompt blocked: no"},
      {R"({"promptFeedback":{"blockReason":"SAFETY"}})", "Antigravity prompt blocked (SAFETY)"},
      {R"({"promptFeedback":{"blockReason":"","x":1}})", nullptr},
      {R"([1])", nullptr},
  };
  for (const Case& c : cases) {
    const auto text = stream_error_message(parse(c.chunk));
    if (c.text == nullptr) {
      EXPECT_FALSE(text) << c.chunk;
    } else {
      EXPECT_EQ(text.value_or("<none>"), c.text) << c.chunk;
    }
  }
}

TEST(Usage, CountsFallBackAndOverwrite) {
  json::Value output = partial_message(model(), 0).output;
  const json::Value m = model();
  const auto apply = [&](std::string_view usage) {
    const json::Value u = parse(usage);
    map_usage(m, output, &u);
    const json::Value& s = output["usage"];
    return s["input"].dump() + "," + s["output"].dump() + "," + s["cacheRead"].dump() + "," +
           s["totalTokens"].dump();
  };
  EXPECT_EQ(apply(R"({"promptTokenCount":100,"cachedContentTokenCount":30,)"
                  R"("candidatesTokenCount":20,"thoughtsTokenCount":5})"),
            "70,25,30,125");
  EXPECT_EQ(apply(R"({"promptTokenCount":50})"), "20,25,30,75");
  EXPECT_EQ(apply(R"({"cachedContentTokenCount":40})"), "10,25,40,75");
  EXPECT_EQ(apply(R"({"promptTokenCount":10,"cachedContentTokenCount":40})"), "0,25,40,65");
  EXPECT_EQ(apply(R"({"candidatesTokenCount":null,"thoughtsTokenCount":10})"), "0,10,40,50");
  EXPECT_EQ(apply("{}"), "0,10,40,50");
  for (const char* falsy : {"0", "false", "null", R"("")"}) {
    EXPECT_EQ(apply(falsy), "0,10,40,50") << falsy;
  }
}

TEST(Usage, PricesWithTheTierBelowThePromptSize) {
  json::Value m = model();
  m["cost"] = parse(R"({"input":1,"output":0,"cacheRead":0,"cacheWrite":0,"tiers":[)"
                    R"({"inputTokensAbove":200,"input":3},{"inputTokensAbove":100,"input":2},)"
                    R"({"inputTokensAbove":100,"input":9}]})");
  const auto input_cost = [&](int prompt) {
    json::Value output = partial_message(m, 0).output;
    const json::Value u = parse(R"({"promptTokenCount":)" + std::to_string(prompt) + "}");
    map_usage(m, output, &u);
    return output["usage"]["cost"]["input"].get<double>() * 1000000 / prompt;
  };
  EXPECT_DOUBLE_EQ(input_cost(150), 2);
  EXPECT_DOUBLE_EQ(input_cost(200), 2);
  EXPECT_DOUBLE_EQ(input_cost(100), 1);
  EXPECT_DOUBLE_EQ(input_cost(201), 3);
}

TEST(Usage, DividesTheRateFirstAndWritesIntegersAsIntegers) {
  json::Value m = model();
  m["cost"] = parse(R"({"input":3,"output":15,"cacheRead":0,"cacheWrite":0})");
  json::Value output = partial_message(m, 0).output;
  const json::Value u = parse(R"({"promptTokenCount":200,"candidatesTokenCount":100})");
  map_usage(m, output, &u);
  const json::Value& cost = output["usage"]["cost"];
  EXPECT_EQ(cost["input"].get<double>(), 0.0006000000000000001);
  EXPECT_EQ(cost["total"].get<double>(), 0.0021000000000000003);
  EXPECT_TRUE(cost["cacheRead"].is_number_integer());
}

TEST(EventConversion, RefusesWhatIsNotAnEvent) {
  const std::string partial = partial_message(model(), 1).output.dump();
  struct Case {
    std::string event;
    std::string error;  // empty: converts
  };
  const std::vector<Case> cases = {
      {R"({"type":"toolcall_delta"})", "unknown Antigravity stream event toolcall_delta"},
      {R"({"type":"Start"})", "unknown Antigravity stream event Start"},
      {R"({"type":3})", "unknown Antigravity stream event "},
      {R"({"type":"text_delta","contentIndex":-1,"delta":null,"partial":)" + partial + "}", ""},
      {R"({"type":"text_start","partial":{"stopReason":"tooluse"}})",
       "unknown Antigravity stop reason tooluse"},
      {R"({"type":"start","partial":{"stopReason":"stop"}})", "invalid Antigravity message: "},
      {R"({"type":"toolcall_end","toolCall":5,"partial":null})", "invalid Antigravity tool call: "},
      {R"({"type":"done","message":)" +
           std::string(partial).replace(partial.find("\"stop\""), 6, "\"aborted\"") + "}",
       "unexpected Antigravity done reason Aborted"},
  };
  for (const Case& c : cases) {
    auto converted = convert_stream_event(parse(c.event));
    if (c.error.empty()) {
      EXPECT_TRUE(converted.ok()) << c.event << ": " << converted.error();
    } else {
      ASSERT_FALSE(converted.ok()) << c.event;
      EXPECT_TRUE(converted.error().starts_with(c.error)) << converted.error();
    }
  }
}

TEST(EventConversion, TerminalReasonsComeFromTheMessage) {
  json::Value message = partial_message(model(), 1).output;
  message["stopReason"] = "toolUse";
  json::Value done = {{"type", "done"}, {"reason", "stop"}, {"message", message}};
  auto converted = convert_stream_event(done);
  ASSERT_TRUE(converted.ok()) << converted.error();
  EXPECT_EQ(std::get<ai::DoneEvent>(*converted).reason, ai::DoneReason::ToolUse);
  EXPECT_EQ(std::get<ai::DoneEvent>(*converted).message.stopReason, ai::StopReason::ToolUse);
  message["stopReason"] = "stop";
  json::Value error = {{"type", "error"}, {"reason", "x"}, {"error", message}};
  converted = convert_stream_event(error);
  ASSERT_TRUE(converted.ok()) << converted.error();
  EXPECT_EQ(std::get<ai::ErrorEvent>(*converted).reason, ai::ErrorReason::Error);
}

TEST(EventEmitter, ReportsAClosedStreamAndDropsAfterTheEnd) {
  json::Value message = partial_message(model(), 1).output;
  json::Value start = {{"type", "start"}, {"partial", message}};
  {
    auto [sender, stream] = ai::new_event_stream();
    { auto gone = std::move(stream); }
    EXPECT_EQ(emit_event(start, sender).error(), kStreamClosed);
  }
  auto [sender, stream] = ai::new_event_stream();
  json::Value done = {{"type", "done"}, {"reason", "stop"}, {"message", message}};
  EXPECT_TRUE(emit_event(done, sender).ok());
  EXPECT_TRUE(emit_event(start, sender).ok());  // after the end: accepted, dropped
  EXPECT_FALSE(emit_event(json::Value{{"type", "bogus"}}, sender).ok());
}

TEST(RandomIds, AreVersionFourUuidsAndDiffer) {
  const auto first = random_uuid();
  const auto second = random_uuid();
  ASSERT_TRUE(first.ok() && second.ok());
  const std::string& id = *first;
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE(std::string_view("0123456789abcdef").find(id[i]) != std::string_view::npos) << id;
    }
  }
  EXPECT_EQ(id[14], '4');
  EXPECT_TRUE(std::string_view("89ab").find(id[19]) != std::string_view::npos) << id;
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(is_gpt_oss("openai/gpt-oss-120b"));
  EXPECT_FALSE(is_gpt_oss("GPT-OSS-120B"));
}

}  // namespace
}  // namespace qel::providers::antigravity
