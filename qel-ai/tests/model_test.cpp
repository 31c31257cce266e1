// The model record: what it accepts and how it is written back, and what it
// refuses.
#include "qel/ai/model.hpp"

#include <gtest/gtest.h>

#include <string>

#include "model_fixture.hpp"
#include "read_test_support.hpp"

namespace qel::ai {
namespace {

using testing::ModelText;
using testing::read_text;

// The written form of the fixture's rates 1, 2, 0.5 and 0: each rate comes back as a float,
// however it was given.
constexpr const char* kPlainCost = R"({"input":1.0,"output":2.0,"cacheRead":0.5,"cacheWrite":0.0})";

// Builds the expected text of a written model. The defaults describe the plain ModelText, so a
// case names only the parts it changes. Cases use designated initializers, which must follow
// declaration order, so moving a field here can break them.
struct Written {
  std::string thinking_level_map = {};  // empty: left out
  std::string input = R"(["text"])";
  std::string cost = kPlainCost;
  std::string cost_configured = "false";
  // Raw text placed directly after maxTokens. It must start with a comma and hold its keys in
  // writing order: samplingParams, headers, compat.
  std::string after = {};  // ,"samplingParams":... etc.
  std::string context_window = "1000";
  std::string max_tokens = "100";

  // The order of the pieces is the order in which the model's keys must be written. The keys from
  // id to reasoning are fixed, so a case cannot vary them through this type.
  std::string text() const {
    std::string out = R"({"id":"m","name":"M","api":"openai-completions","provider":"p",)"
                      R"("baseUrl":"u","reasoning":false)";
    // This tests the string and not the map: "{}" is not empty, so an empty map is still expected
    // in the output.
    if (!thinking_level_map.empty()) out += R"(,"thinkingLevelMap":)" + thinking_level_map;
    out += R"(,"input":)" + input + R"(,"cost":)" + cost + R"(,"costConfigured":)" +
           cost_configured + R"(,"contextWindow":)" + context_window + R"(,"maxTokens":)" +
           max_tokens + after + "}";
    return out;
  }
};

// Pairs an input text with the parts of the output that differ from the plain model. An empty
// third member, {}, therefore means that the plain form is expected.
struct AcceptedModel {
  const char* what;
  std::string text;
  Written written;
};

// A refused text returns an empty string, which cannot equal an expected model since that begins
// with a brace, so the caller's comparison fails as well. EXPECT is used because ASSERT cannot
// return from a function that has a result.
std::string written_back(const std::string& text) {
  auto model = read_text(text, read_model);
  EXPECT_TRUE(model.ok()) << model.error();
  return model ? json::write(model_to_json(*model)) : "";
}

TEST(ModelRecord, ReadsAndWritesBack) {
  // Each kind of map has its own order. Levels follow the level order, so high, low becomes low,
  // high. Headers go by bytes, so "B" comes before "a". Sampling parameters keep their reading
  // order: a, b, a gives a with the later value 3, still in first place. Empty values differ too:
  // an empty level map is written, but an empty tiers list is left out. The largest maxTokens is
  // 18446744073709551615, the u64 maximum.
  const AcceptedModel cases[] = {
      {"plain, every optional key absent", ModelText().text(), {}},
      {"costConfigured given",
       ModelText().with("costConfigured", "true").text(),
       {.cost_configured = "true"}},
      {"optional keys null are absent",
       ModelText()
           .with("thinkingLevelMap", "null")
           .with("samplingParams", "null")
           .with("headers", "null")
           .with("compat", "null")
           .text(),
       {}},
      {"empty maps are written",
       ModelText().with("thinkingLevelMap", "{}").text(),
       {.thinking_level_map = "{}"}},
      {"levels in level order, null kept",
       ModelText().with("thinkingLevelMap", R"({"high":"max","low":null})").text(),
       {.thinking_level_map = R"({"low":null,"high":"max"})"}},
      {"a repeated level keeps the later text",
       ModelText().with("thinkingLevelMap", R"({"low":"a","low":"b"})").text(),
       {.thinking_level_map = R"({"low":"b"})"}},
      {"headers by name bytes, case kept",
       ModelText().with("headers", R"({"b":"1","a":"2","ab":"3","B":"4"})").text(),
       {.after = R"(,"headers":{"B":"4","a":"2","ab":"3","b":"1"})"}},
      {"a repeated header keeps the later value",
       ModelText().with("headers", R"({"x":"1","x":"2"})").text(),
       {.after = R"(,"headers":{"x":"2"})"}},
      {"sampling parameters in reading order, numbers keep their class",
       ModelText().with("samplingParams", R"({"temperature":0.2,"max_tokens":5,"top":1.0})").text(),
       {.after = R"(,"samplingParams":{"temperature":0.2,"max_tokens":5,"top":1.0})"}},
      {"a repeated sampling parameter keeps its first place",
       ModelText().with("samplingParams", R"({"a":1,"b":2,"a":3})").text(),
       {.after = R"(,"samplingParams":{"a":3,"b":2})"}},
      {"input kinds as read",
       ModelText().with("input", R"(["text","text",{"image":null}])").text(),
       {.input = R"(["text","text","image"])"}},
      {"empty input list", ModelText().with("input", "[]").text(), {.input = "[]"}},
      {"widest counts",
       ModelText().with("maxTokens", "18446744073709551615").with("contextWindow", "0").text(),
       {.context_window = "0", .max_tokens = "18446744073709551615"}},
      {"tiers empty is no tiers; unknown cost keys ignored",
       ModelText()
           .with("cost",
                 R"({"total":3,"cacheWrite":0,"tiers":[],"cacheRead":0.5,"output":2,"input":1})")
           .text(),
       {}},
      {"tiers written after the rates",
       ModelText()
           .with("cost",
                 R"({"input":1,"output":2,"cacheRead":0.5,"cacheWrite":0,"tiers":[)"
                 R"({"inputTokensAbove":-5,"input":1e2,"output":0,"cacheRead":0,"cacheWrite":0}]})")
           .text(),
       {.cost =
            R"({"input":1.0,"output":2.0,"cacheRead":0.5,"cacheWrite":0.0,"tiers":[)"
            R"({"input":100.0,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0,"inputTokensAbove":-5}]})"}},
      {"compat none",
       ModelText().with("compat", R"("none")").text(),
       {.after = R"(,"compat":"none")"}},
      {"unknown keys dropped, keys in declaration order",
       ModelText().with("extra", R"({"a":[1]})").with("costConfigured", "false").text(),
       {}},
  };
  for (const auto& c : cases) {
    // The trace names the case in any failure below, including one raised inside written_back.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(written_back(c.text), c.written.text());
  }
}

// A model may also be given as an array, with its fields by position in declaration order.
// Optional fields before the end need a placeholder, such as the null for thinkingLevelMap at
// index 6.
TEST(ModelRecord, PositionalForm) {
  // The closing bracket is left off so that each case can add more elements before closing the
  // array.
  const std::string twelve =
      R"(["m","M","openai-completions","p","u",false,null,["text"],)"
      R"({"input":1,"output":2,"cacheRead":0.5,"cacheWrite":0},false,1000,100)";
  // Twelve elements are enough: the last three, samplingParams, headers and compat, may be missing
  // from the end.
  EXPECT_EQ(written_back(twelve + "]"), Written{}.text());
  EXPECT_EQ(
      written_back(twelve + R"(,{"t":1},{"h":"v"},"none"])"),
      Written{.after = R"(,"samplingParams":{"t":1},"headers":{"h":"v"},"compat":"none")"}.text());
  // Nulls in the last three places mean the same as leaving them out.
  EXPECT_EQ(written_back(twelve + ",null,null,null]"), Written{}.text());

  struct Refused {
    std::string text;
    const char* failure;
  };
  // The last comma stands before 100, so the cut removes maxTokens, the last required field, and
  // leaves eleven elements.
  const std::string eleven = twelve.substr(0, twelve.rfind(','));
  // Twelve to fifteen elements are accepted, so 11 and 16 lie just outside. A failure about one
  // element starts with its index, while a wrong length concerns the whole array and has none.
  // costConfigured at index 9 may not be null even here, and the cost at index 8 must be an object
  // although the model itself is an array.
  const Refused refused[] = {
      {eleven + "]", "invalid length 11, expected struct Model with 15 elements"},
      {twelve + ",null,null,null,null]", "invalid length 16, expected fewer elements in array"},
      {R"(["m","M","openai-completions","p","u",false,null,["text"],)"
       R"({"input":1,"output":2,"cacheRead":0.5,"cacheWrite":0},null,1000,100])",
       "[9]: invalid type: null, expected a boolean"},
      {R"(["m","M","openai-completions","p","u",false,null,["text"],[1,2,0.5,0],false,1000,100])",
       "[8]: invalid type: sequence, expected struct ModelCost"},
  };
  for (const auto& c : refused) {
    auto model = read_text(c.text, read_model);
    // The assertion guards the call to error() below. It also ends the whole test, so texts after
    // a wrongly accepted one are not tried.
    ASSERT_FALSE(model.ok()) << c.text;
    EXPECT_EQ(model.error(), c.failure);
  }
}

// A failure begins with the path to the value at fault, such as cost.tiers[0].inputTokensAbove,
// followed by the reason. A failure about the model as a whole, like a missing key of its own, has
// no path.
TEST(ModelRecord, Refuses) {
  struct Refused {
    const char* what;
    std::string text;
    const char* failure;
  };
  // Repeated keys of the model and of its cost are refused, even when the first value is null,
  // although repeated names inside the header, level and sampling maps are accepted. When several
  // keys are missing, the first in declaration order is named: without maxTokens and reasoning, it
  // is reasoning. Counts must be written as integers, so 1e6 fails on its type, while -1 is an
  // integer outside the range of u64 and fails on its value. A tier holding only input also lacks
  // its other rates, yet inputTokensAbove is the key reported.
  const Refused cases[] = {
      {"id missing", ModelText().without("id").text(), "missing field `id`"},
      {"first missing in declaration order",
       ModelText().without("maxTokens").without("reasoning").text(), "missing field `reasoning`"},
      {"repeated key, first null",
       ModelText().with("headers", "null").again("headers", "{}").text(),
       "headers: duplicate field `headers`"},
      {"repeated required key", ModelText().again("id", R"("n")").text(),
       "id: duplicate field `id`"},
      {"null id", ModelText().with("id", "null").text(),
       "id: invalid type: null, expected a string"},
      {"costConfigured null", ModelText().with("costConfigured", "null").text(),
       "costConfigured: invalid type: null, expected a boolean"},
      {"contextWindow 1e6", ModelText().with("contextWindow", "1e6").text(),
       "contextWindow: invalid type: floating point `1000000.0`, expected u64"},
      {"contextWindow 1000000.0", ModelText().with("contextWindow", "1000000.0").text(),
       "contextWindow: invalid type: floating point `1000000.0`, expected u64"},
      {"contextWindow -0", ModelText().with("contextWindow", "-0").text(),
       "contextWindow: invalid type: floating point `-0.0`, expected u64"},
      {"maxTokens -1", ModelText().with("maxTokens", "-1").text(),
       "maxTokens: invalid value: integer `-1`, expected u64"},
      {"reasoning as text", ModelText().with("reasoning", R"("true")").text(),
       R"(reasoning: invalid type: string "true", expected a boolean)"},
      {"unknown level", ModelText().with("thinkingLevelMap", R"({"maximum":"x"})").text(),
       "thinkingLevelMap.maximum: unknown variant `maximum`, expected one of `off`, `minimal`, "
       "`low`, `medium`, `high`, `xhigh`, `max`"},
      {"level names are case-sensitive",
       ModelText().with("thinkingLevelMap", R"({"High":"x"})").text(),
       "thinkingLevelMap.High: unknown variant `High`, expected one of `off`, `minimal`, `low`, "
       "`medium`, `high`, `xhigh`, `max`"},
      {"level text a number", ModelText().with("thinkingLevelMap", R"({"low":1})").text(),
       "thinkingLevelMap.low: invalid type: integer `1`, expected a string"},
      {"thinkingLevelMap not an object", ModelText().with("thinkingLevelMap", "[]").text(),
       "thinkingLevelMap: invalid type: sequence, expected a map"},
      {"header null", ModelText().with("headers", R"({"x":null})").text(),
       "headers.x: invalid type: null, expected a string"},
      {"samplingParams not an object", ModelText().with("samplingParams", "[1]").text(),
       "samplingParams: invalid type: sequence, expected a map"},
      {"unknown input kind", ModelText().with("input", R"(["audio"])").text(),
       "input[0]: unknown variant `audio`, expected `text` or `image`"},
      // The text reader sees both pairs of the repeated key: the first value
      // is checked, and a second pair is one too many.
      {"input kind repeated, first value not null",
       ModelText().with("input", R"([{"image":1,"image":null}])").text(),
       "input[0]: invalid type: integer `1`, expected unit variant"},
      {"input kind repeated", ModelText().with("input", R"([{"image":null,"image":null}])").text(),
       "input[0]: invalid value: map, expected map with a single key"},
      {"input not a list", ModelText().with("input", R"("text")").text(),
       R"(input: invalid type: string "text", expected a sequence)"},
      {"input null", ModelText().with("input", "null").text(),
       "input: invalid type: null, expected a sequence"},
      {"cost as array", ModelText().with("cost", "[1,2,0.5,0]").text(),
       "cost: invalid type: sequence, expected struct ModelCost"},
      {"cost without cacheWrite",
       ModelText().with("cost", R"({"input":1,"output":2,"cacheRead":0.5})").text(),
       "cost: missing field `cacheWrite`"},
      {"rate twice",
       ModelText()
           .with("cost", R"({"input":1,"output":2,"cacheRead":0.5,"cacheWrite":0,"input":1})")
           .text(),
       "cost.input: duplicate field `input`"},
      {"rate as text",
       ModelText()
           .with("cost", R"({"input":"1","output":2,"cacheRead":0.5,"cacheWrite":0})")
           .text(),
       R"(cost.input: invalid type: string "1", expected f64)"},
      {"tiers null",
       ModelText()
           .with("cost", R"({"input":1,"output":2,"cacheRead":0.5,"cacheWrite":0,"tiers":null})")
           .text(),
       "cost.tiers: invalid type: null, expected a sequence"},
      {"tier above i64",
       ModelText()
           .with(
               "cost",
               R"({"input":1,"output":2,"cacheRead":0.5,"cacheWrite":0,"tiers":[)"
               R"({"input":1,"output":2,"cacheRead":0.5,"cacheWrite":0,"inputTokensAbove":9223372036854775808}]})")
           .text(),
       "cost.tiers[0].inputTokensAbove: invalid value: integer `9223372036854775808`, expected "
       "i64"},
      {"tier fraction",
       ModelText()
           .with(
               "cost",
               R"({"input":1,"output":2,"cacheRead":0.5,"cacheWrite":0,"tiers":[)"
               R"({"input":1,"output":2,"cacheRead":0.5,"cacheWrite":0,"inputTokensAbove":1.5}]})")
           .text(),
       "cost.tiers[0].inputTokensAbove: invalid type: floating point `1.5`, expected i64"},
      {"tier missing its own key before its rates",
       ModelText()
           .with("cost",
                 R"({"input":1,"output":2,"cacheRead":0.5,"cacheWrite":0,"tiers":[{"input":1}]})")
           .text(),
       "cost.tiers[0]: missing field `inputTokensAbove`"},
      {"model not an object", R"("m")", R"(invalid type: string "m", expected struct Model)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto model = read_text(c.text, read_model);
    ASSERT_FALSE(model.ok());
    // The full text is compared, so rewording a failure or changing its path means updating this
    // table.
    EXPECT_EQ(model.error(), c.failure);
  }
}

// The cost is built in memory because JSON text cannot spell NaN or infinity.
TEST(ModelRecord, NonFinitePricesAreWrittenAsNull) {
  ModelCost cost;
  cost.rates.input = std::nan("");
  cost.rates.output = INFINITY;
  // The inner braces hold the four rates in the order input, output, cacheRead, cacheWrite, and 7
  // is the tier's inputTokensAbove. Only the infinite rate may turn into null; its neighbours keep
  // their values.
  cost.tiers.push_back({{1.0, 2.0, 3.0, -INFINITY}, 7});
  // The two rates that were not set are written as 0.0, so null marks only a value that is not
  // finite.
  EXPECT_EQ(
      json::write(model_cost_to_json(cost)),
      R"({"input":null,"output":null,"cacheRead":0.0,"cacheWrite":0.0,"tiers":)"
      R"([{"input":1.0,"output":2.0,"cacheRead":3.0,"cacheWrite":null,"inputTokensAbove":7}]})");
}

// The level and input kind readers also work without a model around them, under a default context.
TEST(ModelRecord, EnumNamesReadOnTheirOwn) {
  ReadContext context;
  EXPECT_EQ(*read_thinking_level(testing::tree(R"("xhigh")"), context), ThinkingLevel::Xhigh);
  EXPECT_EQ(thinking_level_name(ThinkingLevel::Max), "max");
  // An input kind may be a plain string or an object with the kind as its single key and null as
  // the value.
  EXPECT_EQ(*read_input_kind(testing::tree(R"({"image":null})"), context), InputKind::Image);
  // Kind names are case-sensitive, as level names are.
  EXPECT_FALSE(read_input_kind(testing::tree(R"("Image")"), context).ok());
}

}  // namespace
}  // namespace qel::ai
