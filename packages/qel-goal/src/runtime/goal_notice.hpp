#pragma once
// Goal messages: visible custom messages of type "goal" that carry the
// goal's context into the conversation. State changes queue a notice; the
// next flush point (turn end, after a command, before a command-started
// run) delivers it. Lock order: the notice lock before the signature lock.
#include <optional>
#include <string>

#include "goal_record.hpp"
#include "qel/result.hpp"

namespace qel::goal {

// "{title}|{status}|{notes}": what the conversation is known to carry.
std::string goal_signature(const Goal& goal);
bool goal_signature_changed(const std::string& signature);
void remember_goal_signature(std::optional<std::string> signature);

// Queues a notice for `goal` (replacing an undelivered one); `reason` is
// set only for a budget pause.
void queue_goal_notice(const Goal& goal, std::optional<std::string> reason);
bool goal_notice_pending();
// Writes unsaved state, then delivers the pending notice; what fails stays
// pending for the next flush.
void flush_goal_notice();

// The common tail of every change to the active goal: parks (with a host)
// or writes (without) the state with `goal` active, then queues its notice.
Status save_active_goal(const Goals& goals, const Goal& goal);

Status append_goal_message(const Goal& goal, const std::string& text);
std::string goal_context_text(const Goal& goal);
Status send_goal_context(const Goal& goal);
std::string goal_pause_text(const Goal& goal, const std::string& reason);

}  // namespace qel::goal
