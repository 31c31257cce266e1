// Response chunks turned into the partial message and its events, usage and
// cost, stream errors, the bounds of an answer, and the reading of message
// objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "antigravity/chunk_text.hpp"
#include "antigravity/events.hpp"
#include "antigravity/sse.hpp"
#include "antigravity/stream.hpp"
#include "antigravity/transport.hpp"
#include "qel/ai/content.hpp"
#include "qel/ai/event_stream.hpp"
#include "qel/ai/events.hpp"
#include "qel/ai/message.hpp"
#include "qel/json/member.hpp"
#include "qel/json/reader.hpp"
#include "qel/json/value.hpp"
#include "qel/json/writer.hpp"

namespace qel::providers::antigravity {
namespace {

// Text that does not parse marks the test as failed but does not stop it; the caller then gets a
// default value.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value ? std::move(*value) : json::Value();
}

// Carries the three names a message takes from its model. Without them no snapshot can be made, as
// the first test shows.
json::Value model(std::string_view id = "gemini-3-pro") {
  json::Value m = json::Value::object();
  m["id"] = id;
  m["api"] = "google-gemini-cli";
  m["provider"] = "antigravity";
  return m;
}

// Feeds chunks and describes every event the stream got, one line each.
struct ChunkRun {
  // The constructor replaces this initial state with one for its own model id. The 7 is the
  // message's timestamp in both.
  AntigravityStreamState state = partial_message(model(), 7);
  std::pair<ai::EventSender, ai::EventStream> channel = ai::new_event_stream();
  std::vector<std::string> events;
  // Errors are kept beside the successes, so a test can read the text of a refused chunk.
  std::vector<Result<ChunkOutcome>> outcomes;

  explicit ChunkRun(std::string_view id = "gemini-3-pro") { state = partial_message(model(id), 7); }

  // Events are collected even when the chunk fails, which lets tests see what was applied before
  // the failure.
  void feed(std::string_view chunk_text) {
    outcomes.push_back(handle_response_chunk(state, parse(chunk_text), channel.first));
    feed_events();
  }

  void feed_events() {
    while (true) {
      // A wait of zero takes only what is already queued. The first answer that is not an event
      // ends the loop, so an open stream does not block the test.
      auto next = channel.second.next_for(std::chrono::nanoseconds(0));
      if (next.kind != ai::EventStream::Received::Event) break;
      events.push_back(describe(*next.event));
    }
  }

  ai::AssistantMessage message() const { return state.message.message(); }

  // Works from the event's JSON form and adds just the members it has: index, then delta, then "="
  // and the content. A closed text block reads "text_end 0 =Hello", while a tool call's start is
  // only "toolcall_start 1".
  static std::string describe(const ai::AssistantMessageEvent& event) {
    json::Value written = ai::assistant_event_to_json(event);
    std::string line(written["type"].get<std::string>());
    if (const json::Value* index = json::find_member(written, "contentIndex")) {
      line += " " + index->dump();
    }
    if (const std::string* delta = json::string_member(written, "delta")) line += " " + *delta;
    if (const std::string* content = json::string_member(written, "content")) {
      line += " =" + *content;
    }
    return line;
  }

  // Needs at least one earlier feed(), since it reads the last element. After an error it records
  // a failure and answers Continue, so the test can run on.
  ChunkOutcome last() const {
    EXPECT_TRUE(outcomes.back().ok()) << outcomes.back().error();
    return outcomes.back().ok() ? *outcomes.back() : ChunkOutcome::Continue;
  }
};

// The text is spliced in as it stands, so it must not hold quotes, backslashes or control
// characters that JSON would need escaped.
std::string text_part(std::string_view text) {
  return R"({"candidates":[{"content":{"parts":[{"text":")" + std::string(text) + R"("}]}}]})";
}

TEST(PartialMessage, StartsEmptyWithTheModelsNames) {
  AntigravityStreamState state = partial_message(model(), 0);
  const auto partial = snapshot_of(state);
  ASSERT_TRUE(partial.ok()) << partial.error();
  // The typed message writes its costs as 0.0, while the raw usage kept in the state has plain 0.
  // Both forms are compared as text, so a change of number type shows up.
  EXPECT_EQ(
      json::write(ai::assistant_message_to_json(partial->message())),
      R"({"role":"assistant","content":[],"api":"google-gemini-cli","provider":"antigravity",)"
      R"("model":"gemini-3-pro","usage":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,)"
      R"("totalTokens":0,"cost":{"input":0.0,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0,)"
      R"("total":0.0}},"stopReason":"stop","timestamp":0})");
  // The counts the next usage chunk reads back are integers.
  EXPECT_EQ(state.usage.dump(),
            R"({"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"totalTokens":0,)"
            R"("cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"total":0}})");
  // Without the names the message is no record: no event can carry it.
  AntigravityStreamState bare = partial_message(json::Value("x"), 5);
  // Making the state from a model that is no object succeeds; the refusal comes only when a
  // snapshot is taken.
  const auto refused = snapshot_of(bare);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("invalid Antigravity message: ")) << refused.error();
}

TEST(ChunkHandling, TextAndThinkingBlocksOpenExtendAndClose) {
  ChunkRun run;
  run.feed(text_part("Hel"));
  EXPECT_EQ(run.last(), ChunkOutcome::Continue);
  run.feed(text_part("lo"));
  run.feed(R"({"candidates":[{"content":{"parts":[{"thought":true,"text":"hm"}]}}]})");
  run.feed(R"({"candidates":[{"content":{"parts":[{"text":"!"}]},"finishReason":"STOP"}]})");
  EXPECT_EQ(run.last(), ChunkOutcome::Done);
  // "Hel" opens block 0 and "lo" only extends it. The thought ends block 0 with the joined text
  // and opens block 1, and "!" does the same for block 2. The last text_end has no following part
  // to cause it: the finish reason closes the open block.
  EXPECT_EQ(run.events,
            (std::vector<std::string>{"text_start 0", "text_delta 0 Hel", "text_delta 0 lo",
                                      "text_end 0 =Hello", "thinking_start 1",
                                      "thinking_delta 1 hm", "thinking_end 1 =hm", "text_start 2",
                                      "text_delta 2 !", "text_end 2 =!"}));
  EXPECT_EQ(run.state.message.head().stopReason, ai::StopReason::Stop);
  EXPECT_EQ(run.state.finish_reason, "STOP");
}

TEST(ChunkHandling, FinishReasons) {
  struct Case {
    const char* finish;
    const char* stop;  // nullptr: no finish
  };
  // A finish reason counts when it is truthy in the JavaScript sense, whatever its type: the
  // number 1 ends the answer, but "", false and 0 do not. Reasons such as "SAFETY", which have no
  // stop reason of their own here, read as "stop".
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
      // A falsy reason must not be stored either, or a later check would take the answer for
      // finished.
      EXPECT_FALSE(run.state.finish_reason) << c.finish;
    } else {
      EXPECT_EQ(run.last(), ChunkOutcome::Done) << c.finish;
      EXPECT_EQ(ai::stop_reason_name(run.state.message.head().stopReason), c.stop) << c.finish;
    }
  }
}

TEST(ChunkHandling, ToolCallsKeepIdsOrMakeThemAndSetToolUse) {
  ChunkRun run;
  run.feed(text_part("let me"));
  // The three calls differ in their ids: given, null and empty. Only null is replaced by a made
  // id; the empty string is kept as the service sent it.
  run.feed(R"({"candidates":[{"content":{"parts":[)"
           R"({"functionCall":{"id":"c1","name":"read","args":{"p":1}}},)"
           R"({"functionCall":{"id":null}},)"
           R"({"functionCall":{"id":""}}]},"finishReason":"STOP"}]})");
  EXPECT_EQ(run.last(), ChunkOutcome::Done);
  // The first call closes the open text block. Each call then starts and ends within its own part,
  // with no block left open between them.
  EXPECT_EQ(run.events,
            (std::vector<std::string>{"text_start 0", "text_delta 0 let me", "text_end 0 =let me",
                                      "toolcall_start 1", "toolcall_end 1", "toolcall_start 2",
                                      "toolcall_end 2", "toolcall_start 3", "toolcall_end 3"}));
  const json::Value content = ai::assistant_message_to_json(run.message())["content"];
  EXPECT_EQ(content[1].dump(),
            R"({"type":"toolCall","id":"c1","name":"read","arguments":{"p":1}})");
  const std::string made = content[2]["id"].get<std::string>();
  // A made id is the 5 characters of "call_" and a 36-character UUID, 41 in all.
  EXPECT_EQ(made.size(), 5u + 36u);
  EXPECT_TRUE(made.starts_with("call_"));
  // A missing name becomes an empty string and missing arguments an empty object, so both members
  // are present in the message.
  EXPECT_EQ(content[2]["name"], "");
  EXPECT_EQ(content[2]["arguments"], json::Value::object());
  EXPECT_EQ(content[3]["id"], "");
  // The chunk said "STOP", but an answer with tool calls reports tool use.
  EXPECT_EQ(run.state.message.head().stopReason, ai::StopReason::ToolUse);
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
  const json::Value content = ai::assistant_message_to_json(run.message())["content"];
  // Block 0 is the thinking block that came while "s1" was pending. The signature passed over it
  // to the text block, where "s2" later replaced it.
  EXPECT_FALSE(content[0].contains("thinkingSignature"));
  EXPECT_EQ(content[1]["textSignature"], "s2");
  EXPECT_EQ(content[2]["thoughtSignature"], "s3");
  // The call used up the pending signature, so it cannot reach a later block.
  EXPECT_FALSE(run.state.pending_signature);
}

TEST(ChunkHandling, SkipsPartsWithoutUsableText) {
  ChunkRun run;
  // None of these parts opens a block: an empty thought, a text that is a number, and a part that
  // is no object at all.
  run.feed(R"({"candidates":[{"content":{"parts":[{"thought":true,"text":""},{"text":5},7]}}]})");
  run.feed(R"({"candidates":[]})");
  run.feed(R"({"usageMetadata":{"promptTokenCount":3}})");
  EXPECT_EQ(run.last(), ChunkOutcome::Continue);
  EXPECT_TRUE(run.events.empty());
  // Usage chunks update the raw counts in the state. The message head has them only after
  // sync_usage, so the call has to come before the read.
  ASSERT_TRUE(sync_usage(run.state).ok());
  EXPECT_EQ(run.state.message.head().usage.input, 3);
}

TEST(ChunkHandling, NullReadsFailWithJavaScriptWording) {
  ChunkRun run;
  run.feed("null");
  // 'error' is the first property read from a chunk, so the text names it when the whole chunk is
  // null.
  EXPECT_EQ(run.outcomes.back().error(), "Cannot read properties of null (reading 'error')");
  run.feed(R"({"candidates":[{"content":{"parts":[{"text":"a"},null,{"text":"b"}]}}]})");
  EXPECT_EQ(run.outcomes.back().error(), "Cannot read properties of null (reading 'thought')");
  // Parts are applied one by one. The "a" before the null part has been sent and stays, and the
  // "b" after it is not reached.
  EXPECT_EQ(run.events, (std::vector<std::string>{"text_start 0", "text_delta 0 a"}));
}

TEST(ChunkHandling, ErrorChunkAppliesNothing) {
  ChunkRun run;
  run.feed(R"({"error":{"message":"boom"},"usageMetadata":{"promptTokenCount":9},)"
           R"("candidates":[{"content":{"parts":[{"text":"a"}]}}]})");
  // The error is looked at before usage and candidates. The 9 prompt tokens and the text "a" in
  // the same chunk therefore leave no trace.
  EXPECT_EQ(run.outcomes.back().error(), "Antigravity stream error: boom");
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(run.state.usage["input"], 0);
}

TEST(ChunkHandling, GptOssWaitsForUsageAfterTheFinish) {
  // The mixed-case id must still be recognized, or the first chunk would answer Done.
  ChunkRun run("openai/GPT-OSS-120b");
  run.feed(R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}]})");
  EXPECT_EQ(run.last(), ChunkOutcome::AwaitUsage);
  // Text that comes between the finish and the usage is dropped without an event, and the wait
  // goes on.
  run.feed(R"({"candidates":[{"content":{"parts":[{"text":"late"}]}}]})");
  EXPECT_EQ(run.last(), ChunkOutcome::AwaitUsage);
  run.feed(R"({"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2}})");
  EXPECT_EQ(run.last(), ChunkOutcome::Done);
  EXPECT_EQ(run.events.size(), 3u);  // start, delta, end of "a" only
  ASSERT_TRUE(sync_usage(run.state).ok());
  // The total is the 4 prompt tokens plus the 2 candidate tokens; stopping at the finish would
  // have left it at 0.
  EXPECT_EQ(run.state.message.head().usage.totalTokens, 6);
}

TEST(StreamErrors, BuildOneLine) {
  struct Case {
    const char* chunk;
    const char* text;  // nullptr: nothing to report
  };
  // The brackets take the status, one detail reason and the code. The first reason that is a
  // string is used, so 1 is passed over for "Y" and "Z" is not reached; an empty first reason ends
  // the search and adds nothing. A reason equal to the status is not repeated. A code may be a
  // number or a string, but not a boolean.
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
    // Neither an empty block reason nor a chunk that is an array is an error, so there is no text
    // at all rather than an empty one.
    if (c.text == nullptr) {
      EXPECT_FALSE(text) << c.chunk;
    } else {
      EXPECT_EQ(text.value_or("<none>"), c.text) << c.chunk;
    }
  }
}

TEST(Usage, CountsFallBackAndOverwrite) {
  json::Value s = partial_message(model(), 0).usage;
  const json::Value m = model();
  // The same usage object goes through each call, so every expectation below depends on the calls
  // before it. The four numbers are input, output, cache read and total.
  const auto apply = [&](std::string_view usage) {
    const json::Value u = parse(usage);
    map_usage(m, s, &u);
    return s["input"].dump() + "," + s["output"].dump() + "," + s["cacheRead"].dump() + "," +
           s["totalTokens"].dump();
  };
  // Cached tokens are part of the prompt count: input is 100 - 30 = 70, output 20 + 5 = 25, and
  // the total 70 + 25 + 30 = 125.
  EXPECT_EQ(apply(R"({"promptTokenCount":100,"cachedContentTokenCount":30,)"
                  R"("candidatesTokenCount":20,"thoughtsTokenCount":5})"),
            "70,25,30,125");
  // The missing cached count falls back to the earlier 30, so input is 50 - 30 = 20, and output
  // stays at 25.
  EXPECT_EQ(apply(R"({"promptTokenCount":50})"), "20,25,30,75");
  // Without a prompt count the prompt is the earlier input plus cache, 20 + 30 = 50. With 40 of it
  // cached, input is 10.
  EXPECT_EQ(apply(R"({"cachedContentTokenCount":40})"), "10,25,40,75");
  // More cached tokens than prompt tokens would give -30; input stops at 0.
  EXPECT_EQ(apply(R"({"promptTokenCount":10,"cachedContentTokenCount":40})"), "0,25,40,65");
  // A null candidate count adds nothing, but the thoughts count alone still replaces the output:
  // 25 becomes 10.
  EXPECT_EQ(apply(R"({"candidatesTokenCount":null,"thoughtsTokenCount":10})"), "0,10,40,50");
  EXPECT_EQ(apply("{}"), "0,10,40,50");
  // A falsy usage value must leave the counts alone instead of resetting them to zero.
  for (const char* falsy : {"0", "false", "null", R"("")"}) {
    EXPECT_EQ(apply(falsy), "0,10,40,50") << falsy;
  }
}

TEST(Usage, PricesWithTheTierBelowThePromptSize) {
  json::Value m = model();
  // The tiers are out of order and two share the threshold 100, so the result shows both how a
  // tier is picked and which of two equals wins.
  m["cost"] = parse(R"({"input":1,"output":0,"cacheRead":0,"cacheWrite":0,"tiers":[)"
                    R"({"inputTokensAbove":200,"input":3},{"inputTokensAbove":100,"input":2},)"
                    R"({"inputTokensAbove":100,"input":9}]})");
  const auto input_cost = [&](int prompt) {
    json::Value usage = partial_message(m, 0).usage;
    const json::Value u = parse(R"({"promptTokenCount":)" + std::to_string(prompt) + "}");
    map_usage(m, usage, &u);
    // Rates are per million tokens, so multiplying by a million and dividing by the prompt gives
    // back the rate that was used.
    return usage["cost"]["input"].get<double>() * 1000000 / prompt;
  };
  // 150 lies above both tiers at 100, and the first listed wins: rate 2, not 9.
  EXPECT_DOUBLE_EQ(input_cost(150), 2);
  // A threshold has to be exceeded. 200 is not above 200 and stays at rate 2, 100 keeps the base
  // rate 1, and 201 reaches rate 3.
  EXPECT_DOUBLE_EQ(input_cost(200), 2);
  EXPECT_DOUBLE_EQ(input_cost(100), 1);
  EXPECT_DOUBLE_EQ(input_cost(201), 3);
}

TEST(Usage, DividesTheRateFirstAndWritesIntegersAsIntegers) {
  json::Value m = model();
  m["cost"] = parse(R"({"input":3,"output":15,"cacheRead":0,"cacheWrite":0})");
  json::Value usage = partial_message(m, 0).usage;
  const json::Value u = parse(R"({"promptTokenCount":200,"candidatesTokenCount":100})");
  map_usage(m, usage, &u);
  const json::Value& cost = usage["cost"];
  // The exact comparison fixes the order of the arithmetic: 3 / 1000000 * 200 gives this value,
  // while 3 * 200 / 1000000 gives 0.0006. A comparison with tolerance would accept both.
  EXPECT_EQ(cost["input"].get<double>(), 0.0006000000000000001);
  EXPECT_EQ(cost["total"].get<double>(), 0.0021000000000000003);
  // A rate of 0 keeps the cost an integer, so it is written as 0 and not 0.0.
  EXPECT_TRUE(cost["cacheRead"].is_number_integer());
}

// The message object of this code's own form: "toolUse" reads although the
// record reader knows no such text; other texts and missing keys are refused.
TEST(MessageConversion, MapsTheStopReasonAndRefusesWhatIsNotAMessage) {
  // The object is complete except for its stop reason, which each case fills in. A refusal in the
  // loop can then come only from that text.
  json::Value message = parse(R"({"role":"assistant","content":[],"api":"a","provider":"p",)"
                              R"("model":"m","usage":{"input":0,"output":0,"cacheRead":0,)"
                              R"("cacheWrite":0,"totalTokens":0,"cost":{"input":0,"output":0,)"
                              R"("cacheRead":0,"cacheWrite":0,"total":0}},"timestamp":1})");
  struct Case {
    const char* stop;
    ai::StopReason read;
    std::string error;  // empty: reads
  };
  // The match is case-sensitive: "toolUse" reads and "tooluse" is refused, with the refused text
  // named in the error.
  const std::vector<Case> cases = {
      {"toolUse", ai::StopReason::ToolUse, ""},
      {"aborted", ai::StopReason::Aborted, ""},
      {"tooluse", {}, "unknown Antigravity stop reason tooluse"},
      {"end_turn", {}, "unknown Antigravity stop reason end_turn"},
  };
  for (const Case& c : cases) {
    message["stopReason"] = c.stop;
    auto read = convert_stream_message(message);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << c.stop << ": " << read.error();
      EXPECT_EQ(read->stopReason, c.read) << c.stop;
    } else {
      EXPECT_EQ(read.ok() ? "<read>" : read.error(), c.error);
    }
  }
  // A good stop reason is put back first, so that the missing timestamp is the one thing left to
  // refuse.
  message["stopReason"] = "stop";
  message.erase("timestamp");
  auto read = convert_stream_message(message);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().starts_with("invalid Antigravity message: ")) << read.error();
}

TEST(EventEmitter, ReportsAClosedStreamAndDropsAfterTheEnd) {
  AntigravityStreamState state = partial_message(model(), 1);
  const auto start = [&] { return ai::StartEvent{snapshot_of(state).value()}; };
  {
    auto [sender, stream] = ai::new_event_stream();
    { auto gone = std::move(stream); }
    // The receiving end was moved into the inner scope and destroyed there, so the sender has
    // nobody left to send to.
    EXPECT_EQ(emit_event(start(), sender).error(), kStreamClosed);
  }
  // A second channel with a living receiver: once the done event has ended the stream, a further
  // event is no error, unlike on a closed stream.
  auto [sender, stream] = ai::new_event_stream();
  EXPECT_TRUE(
      emit_event(ai::DoneEvent{ai::DoneReason::Stop, state.message.message()}, sender).ok());
  EXPECT_TRUE(emit_event(start(), sender).ok());  // after the end: accepted, dropped
}

// The kinds of the events the stream got so far, without writing them: an
// answer near its bounds is large.
std::vector<ai::EventKind> drain_kinds(ai::EventStream& stream) {
  // Takes events without waiting, in their order, and leaves the stream empty for the next check.
  std::vector<ai::EventKind> kinds;
  while (true) {
    auto next = stream.next_for(std::chrono::nanoseconds(0));
    if (next.kind != ai::EventStream::Received::Event) break;
    kinds.push_back(ai::event_kind(*next.event));
  }
  return kinds;
}

// Text and thinking blocks opened in turn count as blocks; the part that
// would open one more is not applied, so the block open before it stays
// open.
TEST(ResponseBounds, TextAndThinkingBlocksCountTowardTheBlocks) {
  ChunkRun run;
  // Room in the event budget for the blocks' starts and ends, as a long
  // answer of this many blocks would have brought.
  run.state.budget.receive(std::size_t{1} << 30);
  json::Value parts = json::Value::array();
  // Text and thinking alternate, so each part closes the block before it and opens a new one. 1030
  // parts would make 1030 blocks, six more than the answer may hold.
  for (int i = 0; i < 1030; ++i) {
    parts.push_back(i % 2 ? json::Value{{"thought", true}, {"text", "t"}}
                          : json::Value{{"text", "x"}});
  }
  json::Value chunk = json::Value::object();
  chunk["candidates"] = json::Value::array({{{"content", {{"parts", std::move(parts)}}}}});
  auto [sender, stream] = ai::new_event_stream();
  const auto outcome = handle_response_chunk(run.state, chunk, sender);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), ai::kResponseTooManyBlocks);
  EXPECT_EQ(run.state.message.size(), 1024u);
  // Every block but the last is started, sent and ended; the last one is
  // still open.
  std::vector<ai::EventKind> kinds = drain_kinds(stream);
  // 1024 blocks bring a start, a delta and an end each, less the end of the last: 3071 events.
  // That last block has index 1023, which is odd and so a thinking block.
  ASSERT_EQ(kinds.size(), 1024u * 3 - 1);
  EXPECT_EQ(kinds.back(), ai::EventKind::ThinkingDelta);
}

// Arguments are content as much as text: a call whose arguments would take
// the answer past its bytes is not applied, and nothing of it is sent.
TEST(ResponseBounds, ToolCallArgumentsCountTowardTheContent) {
  ChunkRun run;
  const auto text_chunk = [](std::string text) {
    json::Value parts = json::Value::array();
    parts.push_back(json::Value::object());
    parts.back()["text"] = std::move(text);
    json::Value chunk = json::Value::object();
    chunk["candidates"] = json::Value::array({{{"content", json::Value::object()}}});
    chunk["candidates"][0]["content"]["parts"] = std::move(parts);
    return chunk;
  };
  run.state.budget.receive(std::size_t{1} << 30);  // as the long text's bytes would
  // Room for eleven bytes more: the call's name and arguments take twelve.
  const std::size_t room = 11;
  auto [sender, stream] = ai::new_event_stream();
  // Fills the content up to 11 bytes below its limit in one text block, which has to be accepted
  // for the next chunk to be a test of the bound.
  ASSERT_TRUE(
      handle_response_chunk(
          run.state, text_chunk(std::string(ai::kMaxResponseContentBytes - room, 'x')), sender)
          .ok());
  // "rd" is 2 bytes and {"p":"ab"} is 10, so the call needs 12 where 11 are left.
  const auto outcome =
      handle_response_chunk(run.state,
                            parse(R"({"candidates":[{"content":{"parts":[)"
                                  R"({"functionCall":{"name":"rd","args":{"p":"ab"}}}]}}]})"),
                            sender);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), ai::kResponseTooLong);
  // There is no TextEnd: the refusal comes before the open text block would be closed for the
  // call.
  EXPECT_EQ(drain_kinds(stream),
            (std::vector<ai::EventKind>{ai::EventKind::TextStart, ai::EventKind::TextDelta}));
  EXPECT_EQ(run.state.message.size(), 1u);
}

// Data lines applied in order, each read from its text when `from_text`
// (the tree reads those the text reader declines, and skips what is no
// JSON text), else from its tree; the events, outcomes and final message.
struct DataRun {
  // Lends its state, channel and event list. Its own feed() is not used here, so its outcomes stay
  // empty and last() must not be called on it.
  ChunkRun run;
  ChunkReading reading;
  std::vector<bool> read_from_text;
  std::vector<std::string> outcomes;

  void feed(std::string_view data, bool from_text) {
    // Stays false on the tree path and is set by handle_data_line when the text reader took the
    // line.
    bool fast = false;
    std::optional<Result<ChunkOutcome>> outcome;
    if (from_text) {
      outcome = handle_data_line(run.state, reading, data, run.channel.first, &fast);
    } else if (auto tree = json::parse(data)) {
      // The envelope has to come off before the chunk is handled. Text that does not parse leaves
      // the outcome unset, which is recorded as skipped below.
      outcome =
          handle_response_chunk(run.state, unwrap_response(std::move(*tree)), run.channel.first);
    }
    read_from_text.push_back(fast);
    // Three results are told apart: no outcome at all, an error with its text, and the number of
    // the outcome. As strings they compare directly between two runs.
    if (!outcome) {
      outcomes.push_back("skipped");
    } else if (!*outcome) {
      outcomes.push_back("error " + outcome->error());
    } else {
      outcomes.push_back(std::to_string(static_cast<int>(**outcome)));
    }
    run.feed_events();
  }

  std::string message() const { return json::write(ai::assistant_message_to_json(run.message())); }
};

TEST(ChunkText, ReadsAsTheTreeDoesOrLeavesTheChunkToIt) {
  struct Case {
    const char* name;
    std::vector<std::string> data;
    std::vector<bool> from_text;  // per line
  };
  const std::string hello =
      R"({"response":{"candidates":[{"content":{"parts":[{"text":"Hel"}]}}]}})";
  // Each flag says whether the text reader is expected to take that line itself. A case's lines
  // run on one state, so later lines meet the blocks, signatures and usage the earlier ones left.
  const std::vector<Case> cases = {
      {"text deltas and the finish",
       {hello, R"({"response":{"candidates":[{"content":{"role":"model","parts":[{"text":"lo"}]},)"
               R"("finishReason":"STOP"}]},"traceId":"t1"})"},
       {true, true}},
      {"escapes and text outside ASCII",
       {R"({"response":{"candidates":[{"content":{"parts":[{"text":"a\n\"b\" \u00e9 )"
        "\xC3\xA9\xF0\x9F\x98\x80"
        R"("}]}}]}})"},
       {true}},
      {"thinking, signatures and several parts",
       {R"({"response":{"candidates":[{"content":{"parts":[{"thought":true,"text":"hm",)"
        R"("thoughtSignature":"s1"},{"thought":false,"text":"ok","thoughtSignature":"s2"}]}}]}})",
        R"({"response":{"candidates":[{"content":{"parts":[{"thoughtSignature":"s3"}]}}]}})",
        R"({"response":{"candidates":[{"content":{"parts":[{"thought":true,"thoughtSignature":"s4"},)"
        R"({"text":"!","thought":null,"thoughtSignature":null}]},"finishReason":"MAX_TOKENS"}]}})"},
       {true, true, true}},
      {"empty and missing text, empty parts, no candidates",
       {R"({"response":{"candidates":[{"content":{"parts":[{"text":""},{"other":[1,{"a":2}]}]}}]}})",
        R"({"response":{"candidates":[{"content":{"parts":[]}}]}})",
        R"({"response":{"candidates":[]}})", R"({"response":{}})"},
       {true, true, true, true}},
      {"only the first candidate counts",
       {R"({"response":{"candidates":[{"content":{"parts":[{"text":"1"}]}},)"
        R"({"content":{"parts":[{"text":"2"}]}}]}})"},
       {true}},
      {"usage with the text, then the finish",
       {R"({"response":{"candidates":[{"content":{"parts":[{"text":"a"}]}}],)"
        R"("usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":2}}})",
        R"({"response":{"candidates":[{"finishReason":"STOP"}],)"
        R"("usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5,"thoughtsTokenCount":1}}})",
        R"({"response":{"usageMetadata":{"promptTokenCount":11}}})"},
       {true, true, true}},
      {"escaped keys",
       {R"({"response":{"candidates":[{"content":{"parts":[{"text":"k"}]}}]}})"},
       {true}},
      {"a tool call is the tree's",
       {hello, R"({"response":{"candidates":[{"content":{"parts":[{"functionCall":)"
               R"({"id":"c1","name":"read","args":{"p":"a"}}}]}}]}})"},
       {true, false}},
      {"errors and blocked prompts are the tree's",
       {hello, R"({"response":{"error":{"code":429,"message":"slow down"}}})"},
       {true, false}},
      {"blocked prompt", {R"({"response":{"promptFeedback":{"blockReason":"SAFETY"}}})"}, {false}},
      {"values of other types are the tree's",
       {R"({"response":{"candidates":[{"content":{"parts":[{"text":5}]}}]}})",
        R"({"response":{"candidates":[{"content":{"parts":[{"thought":1,"text":"x"}]}}]}})",
        R"({"response":{"candidates":[{"content":{"parts":[null]}}]}})",
        R"({"response":{"candidates":[{"content":{"parts":"x"}}]}})",
        R"({"response":{"candidates":[{"finishReason":1}]}})"},
       {false, false, false, false, false}},
      {"a repeated key is the tree's",
       {R"({"response":{"candidates":[{"content":{"parts":[{"text":"a","text":"b"}]}}]}})",
        R"({"response":{"candidates":[]},"response":{"candidates":[{"finishReason":"STOP"}]}})"},
       {false, false}},
      {"a chunk without its envelope is the tree's",
       {R"({"candidates":[{"content":{"parts":[{"text":"bare"}]}}]})", R"({"response":[1]})",
        R"({"response":"x","candidates":[{"finishReason":"STOP"}]})"},
       {false, false, false}},
      {"what is no JSON text is skipped",
       {R"({"response":{"candidates":[]}} x)", R"({"response":)", hello},
       {false, false, true}},
  };
  for (const Case& c : cases) {
    // The two runs get the same lines, one through the text reader with its fallback and one
    // through the tree alone. The tree run is the measure for the other.
    DataRun fast, tree;
    for (const std::string& data : c.data) {
      fast.feed(data, true);
      tree.feed(data, false);
    }
    // Without this check a text reader that declined every line would pass, since the tree would
    // then do the work in both runs.
    EXPECT_EQ(fast.read_from_text, c.from_text) << c.name;
    EXPECT_EQ(fast.run.events, tree.run.events) << c.name;
    EXPECT_EQ(fast.outcomes, tree.outcomes) << c.name;
    EXPECT_EQ(fast.message(), tree.message()) << c.name;
    // Compared apart from the message because the raw counts live in the state and neither run
    // calls sync_usage.
    EXPECT_EQ(fast.run.state.usage, tree.run.state.usage) << c.name;
  }
}

TEST(RandomIds, AreVersionFourUuidsAndDiffer) {
  const auto first = random_uuid();
  const auto second = random_uuid();
  // Both results are checked before either is dereferenced, and a failure ends the test here.
  ASSERT_TRUE(first.ok() && second.ok());
  const std::string& id = *first;
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // The dashes split 32 hex digits into groups of 8, 4, 4, 4 and 12; the digits have to be lower
    // case.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE(std::string_view("0123456789abcdef").find(id[i]) != std::string_view::npos) << id;
    }
  }
  // The first digit of the third group is the version. The first of the fourth holds the variant,
  // whose top bits 10 leave only 8, 9, a and b.
  EXPECT_EQ(id[14], '4');
  EXPECT_TRUE(std::string_view("89ab").find(id[19]) != std::string_view::npos) << id;
  // 122 bits of a version 4 UUID are random, so two equal ones in a row would point to a broken
  // source and not to chance.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(is_gpt_oss("openai/gpt-oss-120b"));
  EXPECT_FALSE(is_gpt_oss("GPT-OSS-120B"));
}

}  // namespace
}  // namespace qel::providers::antigravity
