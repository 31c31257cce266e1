#pragma once
// Where known secrets stand in a text, in each reading of it that an error
// body can call for: its bytes as they are, the text as one level of JSON
// string escapes spells it, and as a JSON text quoted inside others spells
// it (the escapes of one level read, then those they spell, every run of
// backslashes before an escape taken as one). Found in time linear in the
// text and the secrets, whatever they hold.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/http/redaction.hpp"

namespace qel::http {

enum class Reading { AsIs, Json, NestedJson };

struct SecretSpan {
  std::size_t begin = 0;   // bytes of the text
  std::size_t end = 0;     // one past the last
  std::size_t secret = 0;  // index into the secrets looked for
};

// The occurrences of the secrets, left to right, overlapping ones joined
// into one span given to the first secret found there (where several start
// at one place, the first in the list). Empty secrets are never found; one
// shorter than kWholeTokenBelow characters only as a whole token. In a cut
// text, a tail that begins a secret counts as one, and so does an escape
// the cut left unfinished after it.
std::vector<SecretSpan> find_secrets(std::string_view text,
                                     const std::vector<std::string_view>& secrets, Reading reading,
                                     TextEnd end);

// `text` with every span (sorted, not overlapping) replaced by what
// `replacement` gives for its secret.
std::string replace_spans(std::string_view text, const std::vector<SecretSpan>& spans,
                          const std::function<std::string(std::size_t secret)>& replacement);

}  // namespace qel::http
