#pragma once
// What the plug-in does at the end of every turn.
namespace qel::goal {

// Delivers what earlier operations left pending, counts the turn against
// the active goal, pauses it when a budget is spent and appends the goal's
// context when the conversation does not carry it yet. Every failure is
// dropped; nothing happens in a child run. The caller installs the table
// of the call.
void count_goal_turn();

}  // namespace qel::goal
