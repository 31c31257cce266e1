/*
 * Checks the four ways the SDK keeps the host's table for later calls. The tests keep tables with
 * distinct functions and contexts and read them back to see which one answers. OnceTable and
 * RuntimeTriple hold on to the first table they get, while SharedTable and RuntimePair follow the
 * latest. The last test repeats this with reader threads running during the overwrites.
 */
#include "qel/sdk/kept_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace qel::sdk {
namespace {

// Value-initialised, so slots a test does not set are null and not leftover bytes.
abi::ToolHostTable kept_table_with(uint32_t version, uint32_t size) {
  abi::ToolHostTable table{};
  table.abi_version = version;
  table.table_size = size;
  return table;
}

// The tests only compare the addresses of these functions to tell which table a link came from.
extern "C" uint32_t action_a(uint32_t, const abi::HostStr*, abi::HostStr*, void*) noexcept {
  return 0;
}
extern "C" uint32_t action_b(uint32_t, const abi::HostStr*, abi::HostStr*, void*) noexcept {
  return 1;
}
extern "C" void free_a(const abi::HostStr*) noexcept {}
extern "C" void free_b(const abi::HostStr*) noexcept {}

abi::ToolHostTable host_table(abi::QelRuntimeActionFn action, abi::QelFreeFn free_fn, void* ctx) {
  abi::ToolHostTable table = kept_table_with(4, 144);
  table.runtime_action = action;
  table.free_buffer = free_fn;
  table.runtime_ctx = ctx;
  return table;
}

// Made-up addresses that serve only for comparison and must not be dereferenced.
void* const kCtxA = reinterpret_cast<void*>(0xA);
void* const kCtxB = reinterpret_cast<void*>(0xB);

TEST(KeptTables, NothingKeptMeansNoLink) {
  OnceTable once;
  SharedTable shared;
  RuntimePair pair;
  RuntimeTriple triple;
  EXPECT_EQ(once.get(), nullptr);
  EXPECT_FALSE(once.link());
  EXPECT_FALSE(shared.get());
  EXPECT_FALSE(shared.link());
  EXPECT_FALSE(pair.link(kCtxA));
  EXPECT_FALSE(triple.link());
}

TEST(KeptTables, OnceFormsKeepTheFirstCopyAndNotTheHostPointer) {
  abi::ToolHostTable first = host_table(action_a, free_a, kCtxA);
  abi::ToolHostTable second = host_table(action_b, free_b, kCtxB);
  OnceTable once;
  RuntimeTriple triple;
  once.keep(&first);
  triple.keep(&first);
  first.runtime_action = action_b;  // the host's table changing later is not seen
  // The second keep must change nothing: both forms go on answering with action_a, free_a and
  // kCtxA.
  once.keep(&second);
  triple.keep(&second);

  ASSERT_NE(once.get(), nullptr);
  // A different address shows that the kept table is a copy, so later reads do not depend on the
  // host's own struct.
  EXPECT_NE(once.get(), &first);
  EXPECT_EQ(once.get()->runtime_action, action_a);
  EXPECT_EQ(once.link()->runtime_ctx, kCtxA);
  EXPECT_EQ(triple.link()->runtime_action, action_a);
  EXPECT_EQ(triple.link()->free_buffer, free_a);
  EXPECT_EQ(triple.link()->runtime_ctx, kCtxA);
}

TEST(KeptTables, LockedFormsTakeTheLatestTable) {
  abi::ToolHostTable first = host_table(action_a, free_a, kCtxA);
  abi::ToolHostTable second = host_table(action_b, free_b, kCtxB);
  SharedTable shared;
  RuntimePair pair;
  shared.keep(&first);
  pair.keep(&first);
  shared.keep(&second);
  pair.keep(&second);

  EXPECT_EQ(shared.get()->runtime_action, action_b);
  EXPECT_EQ(shared.link()->runtime_ctx, kCtxB);
  const auto link = pair.link(kCtxA);  // the context comes from the call
  EXPECT_EQ(link->runtime_action, action_b);
  EXPECT_EQ(link->free_buffer, free_b);
  // The kept table carried kCtxB, so getting kCtxA shows that the pair takes only the two
  // functions from it.
  EXPECT_EQ(link->runtime_ctx, kCtxA);
}

TEST(KeptTables, CopyStopsAtTheToolSideSize) {
  // A provider-sized table: the tool side must not read its tail.
  abi::HostTable full{};
  full.tool = host_table(action_a, free_a, kCtxA);
  full.tool.table_size = 168;
  OnceTable once;
  once.keep(&full.tool);
  // The compared bytes include table_size, so the copy must still say 168 although it holds only
  // the tool-side struct.
  EXPECT_EQ(std::memcmp(once.get(), &full.tool, sizeof(abi::ToolHostTable)), 0);
}

// A second registration overwrites the locked forms while other threads read
// them: every reader sees one whole table, never half of each.
TEST(KeptTablesConcurrency, OverwrittenWhileRead) {
  const abi::ToolHostTable first = host_table(action_a, free_a, kCtxA);
  const abi::ToolHostTable second = host_table(action_b, free_b, kCtxB);
  SharedTable shared;
  RuntimePair pair;
  OnceTable once;
  // Both locked forms need a table before the readers start, since the loop dereferences their
  // links unchecked. The once form stays empty until round 0, which is why its readers test for
  // null.
  shared.keep(&first);
  pair.keep(&first);
  std::atomic<bool> stop{false};
  // Readers only count mismatches; the one check on the total comes after they have ended.
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto link = shared.link();
        const bool whole_shared = (link->runtime_action == action_a &&
                                   link->free_buffer == free_a && link->runtime_ctx == kCtxA) ||
                                  (link->runtime_action == action_b &&
                                   link->free_buffer == free_b && link->runtime_ctx == kCtxB);
        const auto paired = pair.link(kCtxA);
        // The context is the caller's own here, so only the two functions can disagree: both must
        // come from first or both from second.
        const bool whole_pair =
            (paired->runtime_action == action_a) == (paired->free_buffer == free_a);
        if (const abi::ToolHostTable* kept = once.get()) {
          // Once a table is visible it must be the first one, so seeing action_b here counts as an
          // error too.
          if (kept->runtime_action != action_a) ++torn;
        }
        if (!whole_shared || !whole_pair) ++torn;
      }
    });
  }
  for (int round = 0; round < 2000; ++round) {
    // Even rounds store second and odd rounds first, so each store really changes the contents,
    // beginning with second over the first kept above.
    const abi::ToolHostTable& next = round % 2 == 0 ? second : first;
    shared.keep(&next);
    pair.keep(&next);
    // Round 0 hands over first; the 1999 rounds after it offer second, which must be ignored.
    once.keep(round == 0 ? &first : &second);
  }
  stop = true;
  // The readers use this function's locals by reference, so they must end before torn is judged
  // and the locals go away.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace qel::sdk
