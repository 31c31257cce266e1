#include "qel/http/error_body.hpp"

#include "qel/text/utf8.hpp"

namespace qel::http {

bool keep_error_body_piece(std::string& kept, std::string_view piece, std::size_t bound) {
  const std::size_t room = bound > kept.size() ? bound - kept.size() : 0;
  kept.append(piece.substr(0, room));
  if (piece.size() < room) return true;
  // A character the cut split would read as a stray byte, hiding where a
  // secret it began had started.
  std::size_t after_lead = kept.size();
  while (after_lead > 0 && kept.size() - after_lead < 3 &&
         text::is_continuation_byte(kept[after_lead - 1])) {
    --after_lead;
  }
  if (after_lead > 0) {
    const std::size_t lead = after_lead - 1;
    if (static_cast<unsigned char>(kept[lead]) >= 0xC0 && !text::utf8_step(kept, lead).well_formed)
      kept.resize(lead);
  }
  return false;
}

}  // namespace qel::http
