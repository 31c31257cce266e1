/*
 * Plays a scripted child process when the first argument is "-p", and answers nullopt for any
 * other command line so that the caller carries on. It reads standard input to its end before
 * doing anything else, then follows the key=value pairs of a directive first line. The steps run
 * in a fixed order: sleep, grandchild, touched file, standard output, standard error, exit code.
 * Without "out" or "say", standard output gets one JSON line with the arguments, two environment
 * variables and the input.
 */
#include "qel/harness/child_mode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "qel/json/json.hpp"

namespace qel::harness {
namespace {

constexpr std::string_view kDirective = "#qel-child";

std::string read_all_input() {
  std::string input;
  char buffer[8192];
  for (;;) {
    // An interrupted read is repeated; any other error ends the input with what has arrived so
    // far.
    const ssize_t got = ::read(0, buffer, sizeof buffer);
    if (got > 0) {
      input.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return input;
    }
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put > 0) {
      // A write may take only part of the bytes, so the loop goes on with the remainder.
      bytes.remove_prefix(static_cast<size_t>(put));
    } else if (put < 0 && errno != EINTR) {
      return;
    }
  }
}

// The pairs of a first line "#qel-child k=v ...", by key.
std::map<std::string, std::string> directives(std::string_view input) {
  std::map<std::string, std::string> pairs;
  const std::string_view line = input.substr(0, input.find('\n'));
  if (line.substr(0, kDirective.size()) != kDirective) return pairs;
  std::string_view rest = line.substr(kDirective.size());
  while (!rest.empty()) {
    const size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    const size_t equals = word.find('=');
    // For "#qel-child sleep=50 say=hi" the rest starts with a space, so the first word is empty
    // and is skipped here. Values cannot hold a space but may hold further "=" signs.
    if (equals == std::string_view::npos) continue;
    // emplace keeps the first value of a repeated key.
    pairs.emplace(std::string(word.substr(0, equals)), std::string(word.substr(equals + 1)));
  }
  return pairs;
}

void sleep_ms(const std::string& ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms.c_str())));
}

json::Value report(int argc, char** argv, const std::string& input) {
  json::Value args = json::Value::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  json::Value env = json::Value::object();
  for (const char* name : {"QEL_MAX_TURNS_PER_RUN", "QEL_ORCHESTRATOR_SUBAGENT"}) {
    const char* value = std::getenv(name);
    // An unset variable becomes null and an empty one "", so the two stay distinct.
    env[name] = value == nullptr ? json::Value(nullptr) : json::Value(value);
  }
  json::Value line = json::Value::object();
  line["argv"] = std::move(args);
  line["env"] = std::move(env);
  line["stdin"] = text::utf8_lossy(input);
  return line;
}

int child_main(int argc, char** argv) {
  const std::string input = read_all_input();
  const auto pairs = directives(input);
  auto given = [&](const char* key) -> const std::string* {
    auto found = pairs.find(key);
    return found == pairs.end() ? nullptr : &found->second;
  };
  if (auto ms = given("sleep")) sleep_ms(*ms);
  if (auto ms = given("grandchild")) {
    // Forked, not started through the platform layer: the descendant must
    // stay in this process's group, holding the inherited standard output.
    if (::fork() == 0) {
      // The parent does not wait, so the grandchild can outlive it, and a reader of the shared
      // output sees no end of file until this sleep is over.
      sleep_ms(*ms);
      ::_exit(0);
    }
  }
  if (auto path = given("touch")) {
    // Without O_TRUNC an existing file keeps its content.
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  auto out = given("out");
  auto say = given("say");
  if (out != nullptr || say != nullptr) {
    // "out=3" writes "aaa"; a "say" text follows it directly, with no line break added to either.
    if (out != nullptr) write_all(1, std::string(std::strtoul(out->c_str(), nullptr, 10), 'a'));
    if (say != nullptr) write_all(1, *say);
  } else {
    write_all(1, json::write(report(argc, argv, input)) + "\n");
  }
  if (auto err = given("err")) write_all(2, *err + "\n");
  if (auto code = given("exit")) return std::atoi(code->c_str());
  return 0;
}

}  // namespace

std::optional<int> run_child_mode_if_asked(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "-p") return std::nullopt;
  return child_main(argc, argv);
}

}  // namespace qel::harness
