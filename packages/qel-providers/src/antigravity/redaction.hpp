#pragma once
// The Antigravity stream's redaction of its error texts: the HTTP layer's,
// which every provider of the plug-in shares.
#include "qel/http/redaction.hpp"

namespace qel::providers::antigravity {

using http::add_known_credential;
using http::add_known_project_id;
using http::mask_identifier;
using http::pinned_redaction_expression;
using http::PinnedExpression;
using http::redact_error_text;
using http::RedactionContext;

}  // namespace qel::providers::antigravity
