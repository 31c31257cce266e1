#pragma once
// What the worker and the engine server say besides the run's own frames
// (frames.hpp), on local sockets that keep message boundaries.
//
// On the server's control socket a worker asks for an engine process
// with one byte; the server answers "+" with two descriptors, the
// worker's ends of the waiting spare's channel and status socket, or "-"
// alone when it could not make one. On the status socket the worker sends
// kKill to end the run's engine at once, and the server sends the
// engine's end once it has reaped it: an int, the exit code or 128 + the
// signal, as the platform layer gives a child's. The worker closing its status end ends the engine
// too, so no engine outlives the run that asked for it.
#include <cstdint>

namespace qel::codemode::wire {

inline constexpr char kKill = 'k';
inline constexpr int kRunDescriptors = 2;

}  // namespace qel::codemode::wire
