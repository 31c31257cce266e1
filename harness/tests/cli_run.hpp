#pragma once
// Runs qel-harness as a person does, from a shell line, and keeps what it
// printed: the CLI suites share it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "qel/json/json.hpp"

namespace qel::harness::testing {

struct CliRun {
  int exit_code = -1;
  std::vector<json::Value> lines;  // standard output, one JSON value a line
  std::string out;                 // standard output as it came
  std::string err;                 // standard error
};

// `stem` + `extension` in the temporary folder, named for this process: the
// suites of several build trees may run at once on one machine.
inline std::string own_temp_path(const std::string& stem, const std::string& extension = "") {
  return ::testing::TempDir() + "/" + stem + "-" + std::to_string(::getpid()) + extension;
}

inline std::string quoted(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CliCall {
  std::string in_dir;            // the folder it runs in; empty: this one
  std::string input;             // its standard input
  std::vector<std::string> env;  // NAME=VALUE set for it
  // Shell redirections after the others ("> /dev/full", ">&-", "<&-"): what
  // they take away is then not captured.
  std::string redirect;
};

inline CliRun run_program(const std::string& program, const std::vector<std::string>& args,
                          const CliCall& how = {}) {
  // Tests of a suite run in parallel processes: each has files of its own.
  const std::string base = ::testing::TempDir() + "/cli-" + std::to_string(getpid());
  const std::string err_path = base + "-stderr.txt";
  const std::string in_path = base + "-stdin.txt";
  std::ofstream(in_path) << how.input;
  std::string command;
  for (const std::string& variable : how.env) command += quoted(variable) + " ";
  if (!command.empty()) command = "env " + command;
  command += quoted(program);
  for (const std::string& arg : args) command += " " + quoted(arg);
  command += " <" + quoted(in_path) + " 2>" + quoted(err_path) + " " + how.redirect;
  if (!how.in_dir.empty()) command = "cd " + quoted(how.in_dir) + " && " + command;
  CliRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::string line;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    run.out += static_cast<char>(c);
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    auto parsed = json::parse(line);
    run.lines.push_back(parsed ? *parsed : json::Value("unparsable: " + line));
    line.clear();
  }
  const int status = pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = read_all(err_path);
  return run;
}

inline size_t line_count(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The output lines whose first key is `kind`.
inline std::vector<json::Value> lines_of(const CliRun& run, const std::string& kind) {
  std::vector<json::Value> found;
  for (const json::Value& line : run.lines)
    if (line.is_object() && !line.empty() && line.begin().key() == kind) found.push_back(line);
  return found;
}

}  // namespace qel::harness::testing
