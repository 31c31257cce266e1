#pragma once
// Which plug-in entry a thread is inside, so that a plug-in that ends the
// process there (exit(), a crash) is named by the report of
// report_plugin_process_end() (host.hpp). Costs two pointer stores per call.
#include <string>

namespace qel::harness::detail {

class InsideEntry {
 public:
  // `entry` says what is called ("the poll of tool"), `subject` what of
  // (the tool's name); both, and `plugin`, outlive the object.
  InsideEntry(const std::string& plugin, const char* entry, const std::string* subject = nullptr);
  ~InsideEntry();
  InsideEntry(const InsideEntry&) = delete;
  InsideEntry& operator=(const InsideEntry&) = delete;

  const std::string& plugin;
  const char* const entry;
  const std::string* const subject;

 private:
  const InsideEntry* const outer_;
};

// The entry the calling thread is inside, or null.
const InsideEntry* current_entry();

// A plug-in file was opened: a thread that ends the process outside any
// entry is one of these plug-ins'.
void note_opened_plugin(const std::string& path);

}  // namespace qel::harness::detail
