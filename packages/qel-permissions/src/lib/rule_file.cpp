#include "rule_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/platform/fd.hpp"
#include "qel/platform/file_write.hpp"
#include "qel/platform/os_error.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::permissions {
namespace {

constexpr const char* kShapeError = "permissions must be an object with allow/deny arrays";

std::string system_error(int code) {
  return platform::os_error_text(code);
}

// The whole content of a regular file. Anything else at that name is
// refused before a byte is read: a FIFO would hold the host's thread
// forever and a device could fill the memory.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(system_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(system_error(errno));
  if (S_ISDIR(info.st_mode)) return fail(system_error(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  return platform::read_to_end(fd.get());
}

std::vector<std::string> read_rule_list(const json::Value& rules, const char* key) {
  std::vector<std::string> list;
  const json::Value* found = json::array_member(rules, key);
  if (found == nullptr) return list;
  for (const json::Value& item : *found) {
    if (!item.is_string()) continue;
    const std::string_view trimmed =
        text::trim_unicode_whitespace(item.get_ref<const std::string&>());
    if (!trimmed.empty()) list.emplace_back(trimmed);
  }
  return list;
}

// Entries {"effect": "allow", "capability": text}; every other entry of
// the old format (deny entries included) is dropped.
PermissionRules read_legacy_rules(const json::Value& document) {
  PermissionRules rules;
  for (const json::Value& entry : document) {
    const std::string* effect = json::string_member(entry, "effect");
    const std::string* capability = json::string_member(entry, "capability");
    if (effect == nullptr || *effect != "allow" || capability == nullptr) continue;
    rules.allow.push_back(*capability);
  }
  return rules;
}

void append_list(std::string& out, const char* key, const std::vector<std::string>& list) {
  out += "    \"";
  out += key;
  out += "\": ";
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < list.size(); ++i) {
    out += "      ";
    json::write_string(list[i], out);
    if (i + 1 < list.size()) out += ',';
    out += '\n';
  }
  out += "    ]";
}

// The one shape a rule file is written in, two spaces per level. Written
// here because the shape is fixed; the strings go through the JSON writer.
std::string pretty_document(const PermissionRules& rules) {
  std::string out = "{\n  \"permissions\": {\n";
  append_list(out, "allow", rules.allow);
  out += ",\n";
  append_list(out, "deny", rules.deny);
  out += "\n  }\n}";
  return out;
}

// Creates the rule file's own directory; an existing directory is fine.
Status make_rule_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0) return ok_status();
  const int code = errno;
  struct stat info {};
  if (code == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return ok_status();
  }
  return fail("create permission directory: " + system_error(code));
}

}  // namespace

Result<PermissionRules> load_permission_rules(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return PermissionRules{};

  auto text = read_whole_file(path);
  if (!text) return fail("read permissions: " + text.error());
  if (text::first_ill_formed(*text)) {
    return fail("read permissions: stream did not contain valid UTF-8");
  }
  auto document = json::parse(*text);
  if (!document) return fail("parse permissions: " + document.error());

  const json::Value* nested = json::find_member(*document, "permissions");
  const json::Value* rules = nested != nullptr ? nested : &*document;
  if (rules->is_object()) {
    return PermissionRules{read_rule_list(*rules, "allow"), read_rule_list(*rules, "deny")};
  }
  if (document->is_array()) return read_legacy_rules(*document);
  return fail(kShapeError);
}

Status write_permission_rules(const std::filesystem::path& path, const PermissionRules& rules) {
  const std::filesystem::path dir = path.parent_path();
  if (Status made = make_rule_directory(dir); !made) return made;

  const std::string text = pretty_document(rules);
  std::filesystem::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid());
  return platform::write_file_atomically(path, temp, text,
                                         {"write permissions", "commit permissions"});
}

std::mutex& rule_file_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace qel::permissions
