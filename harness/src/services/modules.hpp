#pragma once
// The built-in service modules, one function each, listed in order by
// service_modules.cpp.
#include "qel/harness/service.hpp"

namespace qel::harness::services {

ServiceModule session_module();            // AppendEntry, GetSessionBranch
ServiceModule active_tools_module();       // GetActiveTools, SetActiveTools
ServiceModule cli_flags_module();          // GetCliFlag
ServiceModule dialog_module();             // UiDialog
ServiceModule execution_context_module();  // GetExecutionContext
ServiceModule notices_module();            // SendUserMessage, SetStatus, UiComponent
ServiceModule tool_program_module();       // ToolProgram
ServiceModule child_agent_module();        // ChildAgent
ServiceModule side_question_module();      // SideQuestion

}  // namespace qel::harness::services
