#pragma once
// The pre-filled command reply slot. The host writes a recognisable garbage
// record into the slot before calling a command handler; a plug-in must
// overwrite it or leave it alone, never release it. Releasing it through
// free() is seen by the process-wide free() of this library, which swallows
// that one pointer and counts it.
#include <cstdint>

namespace qel::harness::detail {

// The garbage record: readable bytes, so a plug-in that wrongly reads the
// slot's previous content does not crash the process.
const char* garbage_reply_ptr();
uint64_t garbage_reply_len();
bool is_garbage_reply(const void* p);

// How many times free() was called on the garbage pointer so far.
uint64_t garbage_reply_frees();

}  // namespace qel::harness::detail
