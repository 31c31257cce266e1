// The conversation record, its tools and their constrained-sampling
// settings.
#include "qel/ai/context.hpp"

#include <gtest/gtest.h>

#include <string>

#include "read_test_support.hpp"

namespace qel::ai {
namespace {

using testing::read_text;

// Reads JSON texts into conversation records and sampling settings, then checks either the text
// written back or the exact error. Each table row pairs an input with one expected string, and the
// table it stands in decides which of two helpers interprets that string. Both helpers are
// templates over the reader, so the context and the sampling tests share them. Unlike a plain
// reason, many errors here open with the path to the failing element, such as tools[1].name, and
// that path is part of the comparison.
struct ContextCase {
  const char* text;
  const char* result;  // the record written back, or the failure
};

// Reader and writer must belong together: what the reader yields is handed to the writer as it is.
// A row that fails to read leaves this helper before the result is dereferenced, but the caller's
// loop goes on with the next row.
void expect_read(const ContextCase& c, auto reader, auto writer) {
  SCOPED_TRACE(c.text);
  auto read = read_text(c.text, reader);
  // Has to come before the dereference below. ASSERT returns from the enclosing function, which is
  // why the helper returns void.
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(json::write(writer(*read)), c.result);
}

// The error is looked at after the read is known to have failed; an input that is accepted by
// mistake stops here with its text in the trace.
void expect_refused(const ContextCase& c, auto reader) {
  SCOPED_TRACE(c.text);
  auto read = read_text(c.text, reader);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), c.result);
}

TEST(ContextRecord, ReadsAndWritesBack) {
  // An empty tools list is written the same way as an absent one, and a null systemPrompt drops
  // out as well. The messages key inside the unknown x is skipped with its parent and does not
  // count as a repeat. Positional order is systemPrompt, messages, tools, and a tool may be
  // positional in turn: ["t","d",null] fills name, description and parameters, where null is kept
  // as a value instead of being dropped.
  const ContextCase cases[] = {
      {R"({"messages":[]})", R"({"messages":[]})"},
      {R"({"systemPrompt":null,"messages":[],"tools":[]})", R"({"messages":[]})"},
      {R"({"tools":[],"messages":[],"systemPrompt":"be brief","x":{"messages":1}})",
       R"({"systemPrompt":"be brief","messages":[]})"},
      {R"([null,[]])", R"({"messages":[]})"},
      {R"(["s",[],[["t","d",null]]])",
       R"({"systemPrompt":"s","messages":[],"tools":[{"name":"t","description":"d","parameters":null}]})"},
      {R"({"messages":[{"role":"user","content":"hi","timestamp":1}]})",
       R"({"messages":[{"role":"user","content":"hi","timestamp":1}]})"},
      // a message is read as a whole value: its repeated key keeps the later value
      {R"({"messages":[{"role":"user","timestamp":"x","content":"hi","timestamp":2}]})",
       R"({"messages":[{"role":"user","content":"hi","timestamp":2}]})"},
      // tools are not checked: shared names, a string schema, empty texts
      {R"({"messages":[],"tools":[{"name":"a","description":"","parameters":"x"},)"
       R"({"name":"a","description":"d","parameters":{"b":1,"a":[1.0]},"constrainedSampling":null}]})",
       R"({"messages":[],"tools":[{"name":"a","description":"","parameters":"x"},)"
       R"({"name":"a","description":"d","parameters":{"b":1,"a":[1.0]}}]})"},
  };
  for (const auto& c : cases) expect_read(c, read_context, context_to_json);
}

TEST(ContextRecord, Refuses) {
  // Null is fine for systemPrompt but refused for tools, which may just be left out. A repeated
  // key is refused even if both values are null, so it is the key that counts and not whether a
  // value was stored. A missing field is reported at the record that lacks it (tools[0]), a bad or
  // repeated one at the field itself (tools[1].name). For [] the length given is 1, since position
  // 0 is the optional prompt and messages sits at position 1.
  const ContextCase cases[] = {
      {R"({"messages":[],"tools":null})", "tools: invalid type: null, expected a sequence"},
      {R"({"tools":[]})", "missing field `messages`"},
      {R"({"messages":null})", "messages: invalid type: null, expected a sequence"},
      // the position named is that of the first required element missing
      {R"([])", "invalid length 1, expected struct Context with 3 elements"},
      {R"([null])", "invalid length 1, expected struct Context with 3 elements"},
      {R"([null,[],[],1])", "invalid length 4, expected fewer elements in array"},
      {R"({"messages":[],"systemPrompt":"a","systemPrompt":"b"})",
       "systemPrompt: duplicate field `systemPrompt`"},
      {R"({"messages":[],"systemPrompt":null,"systemPrompt":null})",
       "systemPrompt: duplicate field `systemPrompt`"},
      {R"({"messages":[],"systemPrompt":1})",
       "systemPrompt: invalid type: integer `1`, expected a string"},
      {R"({"messages":[],"tools":[{"name":"a","description":"d","parameters":1},)"
       R"({"name":"b","name":"c","description":"d","parameters":1}]})",
       "tools[1].name: duplicate field `name`"},
      {R"({"messages":[],"tools":[{"name":"a","description":"d"}]})",
       "tools[0]: missing field `parameters`"},
      {R"({"messages":[],"tools":[{"parameters":1}]})", "tools[0]: missing field `name`"},
      {R"({"messages":[],"tools":[{"name":null,"description":"d","parameters":1}]})",
       "tools[0].name: invalid type: null, expected a string"},
      {R"({"messages":[],"tools":[["a","d"]]})",
       "tools[0]: invalid length 2, expected struct Tool with 4 elements"},
      {R"({"messages":[],"tools":[["a","d",1,null,5]]})",
       "tools[0]: invalid length 5, expected fewer elements in array"},
      {R"({"messages":[{"role":"user","content":"hi"}]})",
       "messages[0]: missing field `timestamp`"},
  };
  for (const auto& c : cases) expect_refused(c, read_context);
}

TEST(ConstrainedSampling, ReadsAndWritesBack) {
  // strict may be a bare name or a map with that name as its single key, whose value may be null
  // or an empty map; both forms are written as the bare name. Variants come out with openai_lark
  // first whatever the input order, and a repeated variant keeps the later value, here b. The
  // positional form has the tag once, followed directly by the fields, where a content block
  // repeats its type after the tag.
  const ContextCase cases[] = {
      {R"({"type":"json_schema","strict":"require"})",
       R"({"type":"json_schema","strict":"require"})"},
      {R"({"strict":"require","type":"json_schema","note":1})",
       R"({"type":"json_schema","strict":"require"})"},
      {R"({"type":"json_schema","strict":{"prefer":null}})",
       R"({"type":"json_schema","strict":"prefer"})"},
      {R"({"type":"json_schema","strict":{"prefer":{}}})",
       R"({"type":"json_schema","strict":"prefer"})"},
      {R"(["json_schema","require"])", R"({"type":"json_schema","strict":"require"})"},
      {R"(["grammar",{"openai_regex":"x"}])",
       R"({"type":"grammar","variants":{"openai_regex":"x"}})"},
      {R"({"type":"grammar","variants":{"openai_regex":"a","openai_lark":"b"}})",
       R"({"type":"grammar","variants":{"openai_lark":"b","openai_regex":"a"}})"},
      {R"({"type":"grammar","variants":{"openai_lark":"a","openai_lark":"b"}})",
       R"({"type":"grammar","variants":{"openai_lark":"b"}})"},
      {R"({"type":"grammar","variants":{}})", R"({"type":"grammar","variants":{}})"},
  };
  // The same helper as for the context, given the sampling reader and its matching writer.
  for (const auto& c : cases)
    expect_read(c, read_constrained_sampling, constrained_sampling_to_json);
}

TEST(ConstrainedSampling, Refuses) {
  // A repeated strict or type is refused, although a repeated variant is not. An unknown or
  // mistyped tag is reported without a path, while errors below a field carry one. Maps with no
  // key and with two keys get the same text, since exactly one is required. Lengths count what
  // follows the tag: ["grammar"] gives 0 and ["grammar",{},{}] gives 2, whereas [] fails earlier
  // for want of a tag.
  const ContextCase cases[] = {
      {R"({"type":"json_schema"})", "missing field `strict`"},
      {R"({"strict":"prefer"})", "missing field `type`"},
      {R"({"type":"json_schema","strict":"Require"})",
       "strict: unknown variant `Require`, expected `prefer` or `require`"},
      {R"({"type":"json_schema","strict":"prefer","strict":"prefer"})",
       "strict: duplicate field `strict`"},
      {R"({"type":"json_schema","type":"json_schema","strict":"prefer"})",
       "type: duplicate field `type`"},
      {R"({"type":"JSON_SCHEMA","strict":"prefer"})",
       "unknown variant `JSON_SCHEMA`, expected `json_schema` or `grammar`"},
      {R"({"type":1,"strict":"prefer"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"json_schema","strict":{"prefer":null,"require":null}})",
       "strict: invalid value: map, expected map with a single key"},
      {R"({"type":"json_schema","strict":{}})",
       "strict: invalid value: map, expected map with a single key"},
      {R"({"type":"json_schema","strict":1})",
       "strict: invalid type: integer `1`, expected string or map"},
      {R"("grammar")",
       R"(invalid type: string "grammar", expected internally tagged enum ConstrainedSamplingConfig)"},
      {R"([])", "invalid length 0, expected internally tagged enum ConstrainedSamplingConfig"},
      {R"(["grammar"])", "invalid length 0, expected struct Grammar with 1 elements"},
      {R"(["grammar",{},{}])", "invalid length 2, expected 1 elements in sequence"},
      {R"({"type":"grammar","variants":{"lark":"a"}})",
       "variants.lark: unknown variant `lark`, expected `openai_lark` or `openai_regex`"},
      {R"({"type":"grammar","variants":[]})", "variants: invalid type: sequence, expected a map"},
      {R"({"type":"grammar","variants":{"openai_lark":1}})",
       "variants.openai_lark: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) expect_refused(c, read_constrained_sampling);
}

}  // namespace
}  // namespace qel::ai
