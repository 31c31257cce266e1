#pragma once
// The Antigravity stream's redaction of its error texts: the AI client's,
// which every provider of the plug-in shares.
#include "qel/ai/redaction.hpp"

namespace qel::providers::antigravity {

using ai::add_known_credential;
using ai::add_known_project_id;
using ai::mask_identifier;
using ai::pinned_redaction_expression;
using ai::PinnedExpression;
using ai::redact_error_text;
using ai::RedactionContext;

}  // namespace qel::providers::antigravity
