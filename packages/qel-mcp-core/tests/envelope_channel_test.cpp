// The envelope the stdio reader judges a line by, against the tree the line
// would parse into, and the queues' bound in what their entries cost.
#include <gtest/gtest.h>

#include <thread>

#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/mcp/channel.hpp"
#include "qel/mcp/envelope.hpp"
#include "qel/mcp/records.hpp"

namespace qel::mcp {
namespace {

TEST(Envelope, ReadsEachLineAsItsTreeWould) {
  const char* texts[] = {
      R"({"jsonrpc":"2.0","id":7,"result":{"a":[1,{"id":8}]}})",
      R"(  {"jsonrpc" : "2.0" , "id" :	7 , "error" : {}}  )",
      R"({"\u006asonrpc":"2.0","\u0069d":7,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":7,"id":8,"result":{}})",
      R"({"result" : {"a":1} ,"jsonrpc":"2.0","id":3,"result":	[2, "x"] })",
      R"({"jsonrpc":"1.0","jsonrpc":"2.0","method":"x","method":5})",
      R"({"jsonrpc":"2.0","id":"7","method":"ping"})",
      R"({"jsonrpc":"2.0","id":7.0,"result":{}})",
      R"({"jsonrpc":"2.0","id":-7,"result":{}})",
      R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})",
      R"({"jsonrpc":"2.0","id":18446744073709551616,"result":{}})",
      R"({"jsonrpc":"2.0","id":null,"method":"x","result":1})",
      R"({"jsonrpc":2,"id":1})",
      R"({})",
      R"([{"jsonrpc":"2.0","id":1}])",
      R"("text")",
      R"({"jsonrpc":"2.0","id":1,})",
      R"({"jsonrpc":"2.0","id":1} {})",
      R"({"jsonrpc":"2.0","id":01})",
      "",
  };
  for (const char* text : texts) {
    const Envelope envelope = read_envelope(text);
    auto tree = json::parse(text);
    const bool object = tree && tree->is_object();
    EXPECT_EQ(envelope.is_object, object) << text;
    if (!object) continue;
    EXPECT_EQ(envelope.passes_message_check(), check_message(*tree).ok()) << text;
    EXPECT_EQ(envelope.id_number, json::unsigned_member(*tree, "id")) << text;
    EXPECT_EQ(envelope.has_method, tree->contains("method")) << text;
    const std::string* method = json::string_member(*tree, "method");
    EXPECT_EQ(envelope.method, method ? std::optional<std::string>(*method) : std::nullopt) << text;
    if (const Value* id = json::find_member(*tree, "id")) {
      ASSERT_TRUE(envelope.id_text) << text;
      auto id_tree = json::parse(*envelope.id_text);
      ASSERT_TRUE(id_tree) << text;
      EXPECT_EQ(*id_tree, *id) << text;
    }
    if (const Value* result = json::find_member(*tree, "result")) {
      ASSERT_TRUE(envelope.result_text) << text;
      auto result_tree = json::parse(*envelope.result_text);
      ASSERT_TRUE(result_tree) << text;
      EXPECT_EQ(*result_tree, *result) << text;
    } else {
      EXPECT_FALSE(envelope.result_text) << text;
    }
  }
}

TEST(Channel, IsBoundedInWhatItsEntriesCost) {
  auto [sender, receiver] = make_channel<int>(8, 10);
  EXPECT_EQ(sender.try_send(1, 4), SendResult::kSent);
  EXPECT_EQ(sender.try_send(2, 6), SendResult::kSent);
  EXPECT_FALSE(sender.has_room(1));
  EXPECT_EQ(sender.try_send(3, 1), SendResult::kFull);
  int got = 0;
  ASSERT_EQ(receiver.receive_for(std::chrono::seconds(0), got), ReceiveResult::kReceived);
  EXPECT_EQ(got, 1);
  EXPECT_TRUE(sender.has_room(4));
  EXPECT_FALSE(sender.has_room(5));
  // An entry above the whole budget goes only into an empty queue, so no
  // entry is refused for good.
  EXPECT_EQ(sender.try_send(4, 11), SendResult::kFull);
  ASSERT_EQ(receiver.receive_for(std::chrono::seconds(0), got), ReceiveResult::kReceived);
  EXPECT_EQ(sender.try_send(4, 11), SendResult::kSent);
  EXPECT_EQ(sender.try_send(5, 0), SendResult::kFull);
  ASSERT_EQ(receiver.receive_for(std::chrono::seconds(0), got), ReceiveResult::kReceived);
  EXPECT_EQ(got, 4);
  EXPECT_TRUE(sender.has_room(10));
}

TEST(Channel, ASenderWaitingForRoomEndsWhenTheReceiverGoes) {
  auto [first, receiver] = make_channel<int>(8, 10);
  Sender<int> sender = std::move(first);
  ASSERT_EQ(sender.try_send(1, 10), SendResult::kSent);
  bool sent = true;
  std::thread waiting([&sender, &sent] { sent = sender.send(2, 5); });
  receiver.reset();
  waiting.join();
  EXPECT_FALSE(sent);
}

}  // namespace
}  // namespace qel::mcp
