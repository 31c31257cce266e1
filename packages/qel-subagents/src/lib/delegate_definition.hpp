#pragma once
// The delegate_task tool definition texts.

namespace qel::subagents {

const char* delegate_task_name();
const char* delegate_task_description();
const char* delegate_task_parameters();

}  // namespace qel::subagents
