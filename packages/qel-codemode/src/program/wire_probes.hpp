#pragma once
// The test build's probe "wire": an engine process whose native code writes
// the channel itself, as a memory bug in the engine would let a script's
// code do. Its steps are a JSON array; each step is one object:
//   {"frame": K, "json": V}     a frame of kind K (one character) holding V
//   {"frame": K, "text": T}     the same with the text T as it is; with
//                               "fill": [S, N], "$fill" in T is N times S;
//                               either with "bytesPerWrite": B, written B
//                               bytes at a time
//   {"oversize": K}             the header of a frame of kind K one byte
//                               longer than the worker allows
//   {"reply": true}             reads one frame from the worker
//   {"repeat": N, "steps": [...], "from": F}  the steps N times; "$i" in
//                               a frame's text is the round, counted from F
//                               (1 when absent)
//   {"stream": N, "padding": P} N list requests of P spaces each, written
//                               so that every write ends inside a frame,
//                               each reply read once its request is whole
//   {"sleep": M}                sleeps M milliseconds
//   {"wait": true}              sleeps until it is killed
// After the last step the process exits with code 0.
#include <string_view>

namespace qel::codemode::program {

[[noreturn]] void run_wire_probe(std::string_view steps);

}  // namespace qel::codemode::program
