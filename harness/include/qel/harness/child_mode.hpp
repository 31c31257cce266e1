#pragma once
// The stand-in host run as a child of itself: a plug-in that starts "the
// program that loaded it" with `-p` reaches this mode (qel-harness and the
// suites' test main both enter it), which answers like a one-shot run of a
// host without any model behind it.
//
// It reads standard input to its end and writes one compact JSON line
//   {"argv":[...],"env":{"QEL_MAX_TURNS_PER_RUN":...,"QEL_ORCHESTRATOR_SUBAGENT":...},"stdin":...}
// (argv: the arguments after the program; an unset variable is null), then
// exits 0. A first input line "#qel-child k=v k=v ..." changes that, in this
// order, whatever order the pairs come in:
//   sleep=MS       sleeps first;
//   grandchild=MS  leaves a descendant, in the same process group, that
//                  holds standard output open for MS;
//   escapees=DIR   leaves the three descendants of escapees_script(DIR),
//                  their standard streams on /dev/null;
//   touch=PATH     creates PATH (empty) unless it exists;
//   out=N, say=TEXT  write N bytes "a", then TEXT, instead of the line;
//   err=TEXT       writes TEXT and a line feed to standard error;
//   exit=N         exits with N.
// Values end at the next space.
#include <optional>
#include <string>

namespace qel::harness {

// A shell command line that leaves three descendants behind, each sleeping
// 30 s, the kinds a job must end all the same: a plain background child,
// one that left the group with setsid, and one whose parent ended at once
// (a double fork). It returns once all three have written their ids to
// DIR/plain.pid, DIR/setsid.pid and DIR/double.pid. DIR must hold no
// quote.
std::string escapees_script(const std::string& dir);

// Runs the child mode when argv[1] is "-p" and returns its exit code;
// nullopt otherwise (the caller goes on with its own main).
std::optional<int> run_child_mode_if_asked(int argc, char** argv);

}  // namespace qel::harness
