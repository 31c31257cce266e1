#pragma once
// Which plug-in entry a thread is inside, and which host function a plug-in
// called from there, so that a plug-in that ends the process (exit(), a
// crash) is named by the report of report_plugin_process_end() (host.hpp),
// and a crash of the harness's own code is not taken for the plug-in's.
// Costs two pointer stores per call, and once per thread the alternate
// signal stack on which a crash from a stack overflow is still reported.
#include <string>

namespace qel::harness::detail {

class InsideEntry {
 public:
  // A plug-in entry: `entry` says what is called ("the poll of tool"),
  // `subject` what of (the tool's name); both, and `plugin`, outlive the object.
  InsideEntry(const std::string& plugin, const char* entry, const std::string* subject = nullptr);
  // A host function the plug-in called (`function`: its slot name).
  explicit InsideEntry(const char* function);
  ~InsideEntry();
  InsideEntry(const InsideEntry&) = delete;
  InsideEntry& operator=(const InsideEntry&) = delete;

  const std::string* const plugin;  // null for a host function
  const char* const entry;
  const std::string* const subject;
  const InsideEntry* const outer;  // the frame this one is inside, or null
};

// The entry of a plug-in being loaded (its global constructors run); told
// as "while it was loaded" rather than "inside" an entry.
inline constexpr const char kWhileLoaded[] = "while it was loaded";

// The innermost frame of the calling thread, or null.
const InsideEntry* current_entry();

// A plug-in file was opened (`library`: dlopen's handle): a thread that
// ends the process outside any entry is one of these plug-ins', and a crash
// after the run is blamed on the one whose code it was in.
void note_opened_plugin(const std::string& path, void* library);

}  // namespace qel::harness::detail
