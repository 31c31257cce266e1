// Test peers as child processes. Each child dies with the test process: the
// scripted server ends when its standard input closes, tinyproxy through the
// parent-death signal.
#include "qel/http/testing/servers.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qel::http::testing {
namespace {

using namespace std::chrono_literals;

// A pid of -1 means the start failed; an fd of -1 means that pipe was not asked for. Whoever
// receives the Child closes the fds and reaps the pid.
struct Child {
  pid_t pid = -1;
  int input = -1;   // the child's standard input, write end
  int output = -1;  // the child's standard output, read end
};

// Starts argv with optional pipes for stdin and stdout; the child gets
// SIGKILL when this process ends.
Child spawn(const std::vector<std::string>& argv, bool pipe_input, bool pipe_output) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other children. A stray copy of the input's write end
  // would stop the scripted server from seeing end of file when its owner closes the pipe.
  if (pipe_input && pipe2(in, O_CLOEXEC) != 0) return {};
  if (pipe_output && pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The kernel ties this signal to the thread that forked, so start children from a thread that
    // outlives them.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would ever come; a changed parent pid
    // reveals that case.
    if (getppid() != parent) _exit(127);
    // The duplicates on 0 and 1 do not inherit close-on-exec, so they survive execvp while the
    // original ends close.
    if (pipe_input) dup2(in[0], 0);
    if (pipe_output) dup2(out[1], 1);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // The parent drops the child's ends; while it held out[1], reading the output could never reach
  // end of file.
  if (pipe_input) close(in[0]);
  if (pipe_output) close(out[1]);
  if (pid < 0) {
    if (pipe_input) close(in[1]);
    if (pipe_output) close(out[0]);
    return {};
  }
  return Child{pid, pipe_input ? in[1] : -1, pipe_output ? out[0] : -1};
}

// Waits up to `limit` for the child to end, then kills it.
void reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(5ms);
  }
  // The blocking waitpid after SIGKILL collects the exit status, so no zombie stays behind.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Returns the text before the first newline, or whatever arrived by the time of end of file, a
// read error or the limit. Callers must therefore check the content, which may be empty or cut
// short.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd waiting{fd, POLLIN, 0};
    // Short polls let the loop notice the deadline even when the child stays silent.
    if (poll(&waiting, 1, 50) <= 0) continue;
    char c = 0;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// libcurl's write callback: returning anything but the full byte count would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One blocking control exchange: test code only.
json::Value control(uint16_t port, std::string_view path, const std::string* body) {
  CURL* easy = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  std::string answer;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Generous: a loaded machine can keep a threaded Python server from answering for seconds.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 60000L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  // A body turns the request into a POST; null leaves it a GET.
  if (body != nullptr) {
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes at once; otherwise
    // libcurl would measure the body with strlen.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body->c_str());
  }
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) {
    throw std::runtime_error("scripted server control " + std::string(path) + ": " +
                             curl_easy_strerror(code));
  }
  auto value = json::parse(answer);
  if (!value) throw std::runtime_error("scripted server answered no JSON: " + answer);
  return std::move(*value);
}

bool accepts_connections(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The port is
// released before returning, so another process can take it; Tinyproxy::start retries for that
// reason.
uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

std::unique_ptr<ScriptedServer> ScriptedServer::start() {
  const std::string script = QEL_SCRIPTED_SERVER_PY;
  if (!std::filesystem::exists(script)) {
    std::fprintf(stderr, "scripted server: %s is missing\n", script.c_str());
    return nullptr;
  }
  // Debian's interpreter when there is one: wrappers such as version
  // managers' shims cost seconds per start.
  const std::string python =
      std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  // -u turns off Python's output buffering, so the port line comes through the pipe as soon as it
  // is printed.
  Child child = spawn({python, "-u", script}, true, true);
  if (child.pid < 0) {
    std::fprintf(stderr, "scripted server: python3 could not be started\n");
    return nullptr;
  }
  const std::string line = read_line(child.output, 10s);
  close(child.output);
  // Silence, an early exit and an unexpected first line all end here. Closing the input first
  // gives the server a chance to end by itself before reap kills it.
  if (!line.starts_with("PORT ")) {
    close(child.input);
    reap(child.pid, 1s);
    std::fprintf(stderr, "scripted server did not start (said \"%s\")\n", line.c_str());
    return nullptr;
  }
  // "PORT 40123" leaves "40123" after its five-character prefix.
  const auto port = static_cast<uint16_t>(std::stoi(line.substr(5)));
  // The object takes over the input pipe's write end; holding it open keeps the server running.
  return std::make_unique<ScriptedServer>(child.pid, child.input, port);
}

// The close must come first: it is the server's signal to end, and without it reap would wait the
// full five seconds and then kill.
ScriptedServer::~ScriptedServer() {
  close(input_);
  reap(pid_, 5s);
}

std::string ScriptedServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Posts {"path": ..., "attempts": ...}; like every control call here, it throws std::runtime_error
// when the exchange fails or the answer is not JSON.
void ScriptedServer::script(std::string_view path, json::Value attempts) {
  json::Value order = json::Value::object();
  order["path"] = std::string(path);
  order["attempts"] = std::move(attempts);
  const std::string body = json::write(order);
  control(port_, "/__control/script", &body);
}

json::Value ScriptedServer::requests() const {
  return control(port_, "/__control/requests", nullptr);
}

void ScriptedServer::reset() {
  // The body is there to make control send a POST.
  const std::string body = "{}";
  control(port_, "/__control/reset", &body);
}

std::unique_ptr<Tinyproxy> Tinyproxy::start() {
  std::string binary;
  // When both paths exist, the later one wins.
  for (const char* candidate : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}) {
    if (std::filesystem::exists(candidate)) binary = candidate;
  }
  if (binary.empty()) return nullptr;
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/qel-tinyproxy-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return nullptr;
  const std::string dir = pattern;
  // Each try takes a new port and rewrites the configuration, since the previous port may have
  // been taken between free_port and the proxy's own bind.
  for (int tries = 0; tries < 5; ++tries) {
    const uint16_t port = free_port();
    {
      // The inner block closes the stream, so the file is fully written before the proxy reads it.
      std::ofstream config(dir + "/tinyproxy.conf");
      config << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
             << "Allow 127.0.0.1\nLogFile \"" << dir << "/tinyproxy.log\"\nLogLevel Info\n";
    }
    // -d keeps tinyproxy in the foreground, so the pid from spawn is the proxy itself.
    Child child = spawn({binary, "-d", "-c", dir + "/tinyproxy.conf"}, false, false);
    if (child.pid < 0) break;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      // An accepted connection is the sign of readiness. The new object now owns the process and
      // the directory.
      if (accepts_connections(port)) return std::make_unique<Tinyproxy>(child.pid, port, dir);
      if (waitpid(child.pid, nullptr, WNOHANG) == child.pid) break;  // the port was taken
      std::this_thread::sleep_for(20ms);
    }
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
  }
  std::filesystem::remove_all(dir);
  return nullptr;
}

Tinyproxy::~Tinyproxy() {
  kill(pid_, SIGKILL);  // a test proxy has nothing to save
  // The proxy is gone before its directory is removed, so it cannot write its log there meanwhile.
  reap(pid_, 3s);
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(dir_, ignored);
}

std::string Tinyproxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace qel::http::testing
