#pragma once
// The standard streams of qel-harness as a person's shell hands them over:
// one may be closed (`>&-`) or lead to a full disk (`> /dev/full`), and what
// the run could not write is a failure, not a silent success.
#include <optional>
#include <string>
#include <string_view>

#include "qel/result.hpp"

namespace qel::harness::cli {

// Gives a closed standard stream a /dev/null opened the other way round, so
// that no file or pipe of the run takes its number (and receives the output
// meant for the terminal), and a read or write of it fails as on a closed
// one. Called first thing in main.
void hold_closed_standard_streams();

// Writes to standard output and flushes. After a write failed, later ones
// are skipped: the run goes on, and its end reports the first failure.
void write_standard_output(std::string_view text);

// "write standard output: OS TEXT" once a write failed.
std::optional<std::string> standard_output_failure();

// Everything on standard input, up to its end.
Result<std::string> read_standard_input();

}  // namespace qel::harness::cli
