// Each thread keeps the calls it acts for as a small stack of frames. A
// frame of a registry reference ends when the reference does, on whatever
// thread that happens, so it is held weakly and dropped once expired.
#include "qel/sdk/acting_call.hpp"

#include <algorithm>
#include <vector>

namespace qel::sdk {
namespace {

struct ActingFrame {
  std::weak_ptr<const void> reference;  // empty for a scope's frame
  bool scoped = false;                  // ends with its ActingForCall
  ReleasedFlag released;
  unsigned level = 0;
};

thread_local std::vector<ActingFrame> t_frames;
thread_local unsigned t_level = 0;

void drop_ended_frames() {
  std::erase_if(t_frames, [](const ActingFrame& frame) {
    return !frame.scoped && frame.reference.expired();
  });
}

}  // namespace

bool acting_for_released_call() {
  drop_ended_frames();
  for (auto frame = t_frames.rbegin(); frame != t_frames.rend(); ++frame) {
    if (frame->level > t_level) continue;
    return frame->level == t_level && frame->released->load();
  }
  return false;
}

bool acts_for(const ReleasedFlag& released) {
  drop_ended_frames();
  return std::any_of(t_frames.begin(), t_frames.end(),
                     [&](const ActingFrame& frame) { return frame.released == released; });
}

void act_for_reference(const std::shared_ptr<const void>& reference, ReleasedFlag released) {
  drop_ended_frames();
  t_frames.push_back(ActingFrame{reference, false, std::move(released), t_level});
}

ActingForCall::ActingForCall(ReleasedFlag released) {
  t_frames.push_back(ActingFrame{{}, true, std::move(released), t_level});
}

ActingForCall::~ActingForCall() {
  // Scopes end in the reverse order of their start; references may still
  // lie above this one.
  auto frame = std::find_if(t_frames.rbegin(), t_frames.rend(),
                            [](const ActingFrame& f) { return f.scoped; });
  if (frame != t_frames.rend()) t_frames.erase(std::next(frame).base());
}

RuntimeActionLevel::RuntimeActionLevel() {
  ++t_level;
}

RuntimeActionLevel::~RuntimeActionLevel() {
  --t_level;
}

}  // namespace qel::sdk
