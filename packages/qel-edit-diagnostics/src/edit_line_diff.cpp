// The line diff. Written here because no packaged library gives Myers with
// the change placement of GNU diff, which the unified patch must reproduce:
// common ends stripped, lines absent from the other text set aside, the
// linear-space middle-snake search with GNU diff's bound on its work, then
// change runs slid to where GNU diff puts them.
#include <algorithm>
#include <climits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "edit_diff.hpp"
#include "semantic_edit/text.hpp"

namespace qel::edit {
namespace {

using Ids = std::vector<int>;

// The number of edit steps a search may take before it settles for the best
// alignment found so far: about the square root of the compared size, at
// least 4096, the bound GNU diff uses. Below it the script is minimal, which
// covers every edit of ordinary size; past it the cost stays near linear.
long search_bound(size_t x_size, size_t y_size) {
  long bound = 1;
  for (size_t diagonals = x_size + y_size + 3; diagonals != 0; diagonals >>= 2) bound <<= 1;
  return std::max(4096L, bound);
}

// Where a search splits its region, and whether each half must be searched
// for a minimal script (false: the half may settle again).
struct Split {
  long xmid = 0;
  long ymid = 0;
  bool lo_minimal = true;
  bool hi_minimal = true;
};

// Marks changes between x[xoff, xlim) and y[yoff, ylim).
class MiddleSnake {
 public:
  MiddleSnake(const Ids& x, const Ids& y, std::vector<char>& x_changed,
              std::vector<char>& y_changed)
      : x_(x),
        y_(y),
        x_changed_(x_changed),
        y_changed_(y_changed),
        offset_(static_cast<long>(y.size()) + 1),
        bound_(search_bound(x.size(), y.size())),
        forward_(x.size() + y.size() + 3),
        backward_(x.size() + y.size() + 3) {}

  void compare(long xoff, long xlim, long yoff, long ylim, bool minimal) {
    while (xoff < xlim && yoff < ylim && x_[xoff] == y_[yoff]) ++xoff, ++yoff;
    while (xlim > xoff && ylim > yoff && x_[xlim - 1] == y_[ylim - 1]) --xlim, --ylim;
    if (xoff == xlim) {
      for (long j = yoff; j < ylim; ++j) y_changed_[j] = 1;
    } else if (yoff == ylim) {
      for (long i = xoff; i < xlim; ++i) x_changed_[i] = 1;
    } else {
      const Split part = split(xoff, xlim, yoff, ylim, minimal);
      compare(xoff, part.xmid, yoff, part.ymid, part.lo_minimal);
      compare(part.xmid, xlim, part.ymid, ylim, part.hi_minimal);
    }
  }

 private:
  long& fd(long d) { return forward_[d + offset_]; }
  long& bd(long d) { return backward_[d + offset_]; }

  // The point reached by the forward or the backward search that has come
  // furthest, taken as the split once the search has run past its bound.
  // The half on the searched side of it is then searched minimally.
  Split best_so_far(long xoff, long xlim, long yoff, long ylim, long fmin, long fmax, long bmin,
                    long bmax) {
    long fxybest = -1;
    long fxbest = 0;
    for (long d = fmax; d >= fmin; d -= 2) {
      long x = std::min(fd(d), xlim);
      long y = x - d;
      if (ylim < y) x = ylim + d, y = ylim;
      if (fxybest < x + y) fxybest = x + y, fxbest = x;
    }
    long bxybest = LONG_MAX;
    long bxbest = 0;
    for (long d = bmax; d >= bmin; d -= 2) {
      long x = std::max(xoff, bd(d));
      long y = x - d;
      if (y < yoff) x = yoff + d, y = yoff;
      if (x + y < bxybest) bxybest = x + y, bxbest = x;
    }
    if ((xlim + ylim) - bxybest < fxybest - (xoff + yoff)) {
      return {fxbest, fxybest - fxbest, true, false};
    }
    return {bxbest, bxybest - bxbest, false, true};
  }

  // Finds the midpoint of a shortest edit script, searching from both ends;
  // unless `minimal`, gives up past the bound with the best point so far.
  Split split(long xoff, long xlim, long yoff, long ylim, bool minimal) {
    const long dmin = xoff - ylim;
    const long dmax = xlim - yoff;
    const long fmid = xoff - yoff;
    const long bmid = xlim - ylim;
    long fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    const bool odd = ((fmid - bmid) & 1) != 0;
    fd(fmid) = xoff;
    bd(bmid) = xlim;
    for (long steps = 1;; ++steps) {
      if (fmin > dmin) {
        fd(--fmin - 1) = -1;
      } else {
        ++fmin;
      }
      if (fmax < dmax) {
        fd(++fmax + 1) = -1;
      } else {
        --fmax;
      }
      for (long d = fmax; d >= fmin; d -= 2) {
        long tlo = fd(d - 1), thi = fd(d + 1);
        long x = tlo >= thi ? tlo + 1 : thi;
        long y = x - d;
        while (x < xlim && y < ylim && x_[x] == y_[y]) ++x, ++y;
        fd(d) = x;
        if (odd && bmin <= d && d <= bmax && bd(d) <= x) return {x, y};
      }
      if (bmin > dmin) {
        bd(--bmin - 1) = LONG_MAX;
      } else {
        ++bmin;
      }
      if (bmax < dmax) {
        bd(++bmax + 1) = LONG_MAX;
      } else {
        --bmax;
      }
      for (long d = bmax; d >= bmin; d -= 2) {
        long tlo = bd(d - 1), thi = bd(d + 1);
        long x = tlo < thi ? tlo : thi - 1;
        long y = x - d;
        while (xoff < x && yoff < y && x_[x - 1] == y_[y - 1]) --x, --y;
        bd(d) = x;
        if (!odd && fmin <= d && d <= fmax && x <= fd(d)) return {x, y};
      }
      if (!minimal && steps >= bound_) {
        return best_so_far(xoff, xlim, yoff, ylim, fmin, fmax, bmin, bmax);
      }
    }
  }

  const Ids& x_;
  const Ids& y_;
  std::vector<char>& x_changed_;
  std::vector<char>& y_changed_;
  long offset_;
  long bound_;
  std::vector<long> forward_;
  std::vector<long> backward_;
};

// Change flags with a clear sentinel before the first and after the last line.
struct Flags {
  explicit Flags(size_t n) : storage(n + 2, 0) {}
  char& operator[](long i) { return storage[static_cast<size_t>(i + 1)]; }
  std::vector<char> storage;
};

// Slides every run of changes as far down as it goes, merging with later
// runs, then back up to line up with a change run of the other text.
void shift_boundaries(const Ids& ids, Flags& changed, Flags& other_changed) {
  const long i_end = static_cast<long>(ids.size());
  long i = 0;
  long j = 0;
  for (;;) {
    while (i < i_end && !changed[i]) {
      while (other_changed[j++]) {
      }
      ++i;
    }
    if (i == i_end) break;
    long start = i;
    while (changed[++i]) {
    }
    while (other_changed[j]) ++j;
    long runlength = 0;
    long corresponding = 0;
    do {
      runlength = i - start;
      while (start && ids[start - 1] == ids[i - 1]) {
        changed[--start] = 1;
        changed[--i] = 0;
        while (changed[start - 1]) --start;
        while (other_changed[--j]) {
        }
      }
      corresponding = other_changed[j - 1] ? i : i_end;
      while (i != i_end && ids[start] == ids[i]) {
        changed[start++] = 0;
        changed[i++] = 1;
        while (changed[i]) ++i;
        while (other_changed[++j]) corresponding = i;
      }
    } while (runlength != i - start);
    while (corresponding < i) {
      changed[--start] = 1;
      changed[--i] = 0;
      while (other_changed[--j]) {
      }
    }
  }
}

// 0: compared; 1: occurs nowhere in the other text, a change for certain;
// 2: occurs very often in the other text, set aside only inside a run of
// certain changes, so such common lines cannot pull the alignment about.
std::vector<char> discardable(const Ids& ids, long lo, long hi,
                              const std::vector<long>& other_counts) {
  const long end = hi - lo;
  std::vector<char> discards(static_cast<size_t>(end), 0);
  long many = 5;
  for (long tem = end / 64; (tem >>= 2) > 0;) many *= 2;
  for (long i = 0; i < end; ++i) {
    long matches = other_counts[ids[lo + i]];
    if (matches == 0) {
      discards[i] = 1;
    } else if (matches > many) {
      discards[i] = 2;
    }
  }
  for (long i = 0; i < end; ++i) {
    if (discards[i] == 2) {
      discards[i] = 0;
      continue;
    }
    if (discards[i] == 0) continue;
    long j = i;
    long provisional = 0;
    for (; j < end && discards[j] != 0; ++j) {
      if (discards[j] == 2) ++provisional;
    }
    while (j > i && discards[j - 1] == 2) discards[--j] = 0, --provisional;
    const long length = j - i;
    if (provisional * 4 > length) {
      while (j > i) {
        if (discards[--j] == 2) discards[j] = 0;
      }
      continue;
    }
    long minimum = 1;
    for (long tem = length >> 2; (tem >>= 2) > 0;) minimum <<= 1;
    ++minimum;
    long consec = 0;
    for (j = 0; j < length; ++j) {
      if (discards[i + j] != 2) {
        consec = 0;
      } else if (minimum == ++consec) {
        j -= consec;
      } else if (minimum < consec) {
        discards[i + j] = 0;
      }
    }
    consec = 0;
    for (j = 0; j < length; ++j) {
      if (j >= 8 && discards[i + j] == 1) break;
      if (discards[i + j] == 2) {
        consec = 0, discards[i + j] = 0;
      } else if (discards[i + j] == 0) {
        consec = 0;
      } else {
        ++consec;
      }
      if (consec == 3) break;
    }
    i += length - 1;
    consec = 0;
    for (j = 0; j < length; ++j) {
      if (j >= 8 && discards[i - j] == 1) break;
      if (discards[i - j] == 2) {
        consec = 0, discards[i - j] = 0;
      } else if (discards[i - j] == 0) {
        consec = 0;
      } else {
        ++consec;
      }
      if (consec == 3) break;
    }
  }
  return discards;
}

// Runs the search over the lines of [lo, hi) of each text that are not set
// aside; the ones set aside are marked as changes.
void mark_changes(const Ids& a, const Ids& b, long a_lo, long a_hi, long b_lo, long b_hi,
                  size_t id_count, Flags& a_changed, Flags& b_changed) {
  std::vector<long> in_a(id_count, 0), in_b(id_count, 0);
  for (long i = a_lo; i < a_hi; ++i) ++in_a[a[i]];
  for (long j = b_lo; j < b_hi; ++j) ++in_b[b[j]];
  const auto a_discards = discardable(a, a_lo, a_hi, in_b);
  const auto b_discards = discardable(b, b_lo, b_hi, in_a);
  Ids xa, xb;
  std::vector<long> a_index, b_index;
  for (long i = a_lo; i < a_hi; ++i) {
    if (a_discards[i - a_lo] != 0) {
      a_changed[i] = 1;
    } else {
      xa.push_back(a[i]);
      a_index.push_back(i);
    }
  }
  for (long j = b_lo; j < b_hi; ++j) {
    if (b_discards[j - b_lo] != 0) {
      b_changed[j] = 1;
    } else {
      xb.push_back(b[j]);
      b_index.push_back(j);
    }
  }
  std::vector<char> xa_changed(xa.size(), 0), xb_changed(xb.size(), 0);
  MiddleSnake(xa, xb, xa_changed, xb_changed)
      .compare(0, static_cast<long>(xa.size()), 0, static_cast<long>(xb.size()), false);
  for (size_t k = 0; k < xa.size(); ++k) {
    if (xa_changed[k]) a_changed[a_index[k]] = 1;
  }
  for (size_t k = 0; k < xb.size(); ++k) {
    if (xb_changed[k]) b_changed[b_index[k]] = 1;
  }
}

// The operations over the whole texts; the flags cover the lines from `lo`
// on, as far as the comparison reached, and every other line is unchanged.
std::vector<LineOp> collect_ops(size_t n, size_t m, size_t lo, Flags& a_changed, Flags& b_changed) {
  const size_t a_len = a_changed.storage.size() - 2;
  const size_t b_len = b_changed.storage.size() - 2;
  auto a_flag = [&](size_t i) {
    return i >= lo && i - lo < a_len && a_changed[static_cast<long>(i - lo)];
  };
  auto b_flag = [&](size_t j) {
    return j >= lo && j - lo < b_len && b_changed[static_cast<long>(j - lo)];
  };
  std::vector<LineOp> ops;
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    size_t i0 = i, j0 = j;
    if (i < n && j < m && !a_flag(i) && !b_flag(j)) {
      while (i < n && j < m && !a_flag(i) && !b_flag(j)) {
        // Before the compared regions, and past both, the lines are one
        // equal run.
        if (i < lo && j < lo) {
          const size_t skip = lo - std::max(i, j);
          i += skip, j += skip;
          continue;
        }
        if (i >= lo + a_len && j >= lo + b_len) {
          const size_t rest = std::min(n - i, m - j);
          i += rest, j += rest;
          break;
        }
        ++i, ++j;
      }
      ops.push_back({LineOpKind::Equal, i0, i, j0, j});
      continue;
    }
    while (i < n && a_flag(i)) ++i;
    while (j < m && b_flag(j)) ++j;
    LineOpKind kind = i == i0   ? LineOpKind::Insert
                      : j == j0 ? LineOpKind::Delete
                                : LineOpKind::Replace;
    ops.push_back({kind, i0, i, j0, j});
  }
  return ops;
}

}  // namespace

TextLines::TextLines(std::string_view text) : text_(text), starts_(line_starts(text)) {
  line_count_ = text.empty() || text.back() == '\n' ? starts_.size() - 1 : starts_.size();
}

std::string_view TextLines::line(std::size_t k) const {
  const size_t end = k + 1 < starts_.size() ? starts_[k + 1] : text_.size();
  return text_.substr(starts_[k], end - starts_[k]);
}

std::string_view TextLines::piece(std::size_t k) const {
  const size_t end = k + 1 < starts_.size() ? starts_[k + 1] - 1 : text_.size();
  return text_.substr(starts_[k], end - starts_[k]);
}

DiffScript::DiffScript(std::string_view old_text, std::string_view new_text, std::size_t context)
    : old_lines_(old_text), new_lines_(new_text), context_(context) {
  const long n = static_cast<long>(old_lines_.line_count());
  const long m = static_cast<long>(new_lines_.line_count());
  long prefix = 0;
  while (prefix < n && prefix < m && old_lines_.line(prefix) == new_lines_.line(prefix)) ++prefix;
  long suffix = 0;
  while (suffix < n - prefix && suffix < m - prefix &&
         old_lines_.line(n - 1 - suffix) == new_lines_.line(m - 1 - suffix)) {
    ++suffix;
  }

  // GNU diff keeps as many lines of the common ends in the comparison as the
  // context it shows, and they count when it decides which lines occur in
  // the other text; lines beyond them cannot change the result, so they are
  // not even classified.
  const long horizon = static_cast<long>(context);
  const long lo = prefix - std::min(prefix, horizon);
  const long trail = std::min(suffix, horizon);
  const long a_hi = n - suffix + trail;
  const long b_hi = m - suffix + trail;
  std::unordered_map<std::string_view, int> classes;
  auto ids_of = [&](const TextLines& lines, long hi) {
    Ids ids;
    ids.reserve(static_cast<size_t>(hi - lo));
    for (long i = lo; i < hi; ++i) {
      ids.push_back(classes.emplace(lines.line(i), static_cast<int>(classes.size())).first->second);
    }
    return ids;
  };
  const Ids a = ids_of(old_lines_, a_hi);
  const Ids b = ids_of(new_lines_, b_hi);
  const long an = static_cast<long>(a.size());
  const long bn = static_cast<long>(b.size());

  Flags a_region(a.size()), b_region(b.size());
  mark_changes(a, b, 0, an, 0, bn, classes.size(), a_region, b_region);
  shift_boundaries(a, a_region, b_region);
  shift_boundaries(b, b_region, a_region);
  ops_ = collect_ops(static_cast<size_t>(n), static_cast<size_t>(m), static_cast<size_t>(lo),
                     a_region, b_region);
}

bool DiffScript::has_changes() const {
  return std::any_of(ops_.begin(), ops_.end(),
                     [](const LineOp& op) { return op.kind != LineOpKind::Equal; });
}

}  // namespace qel::edit
