#include "desktop_backend/text_image.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace qn::desktop_backend::text_image {

namespace {

// A pixel is flat when its 3x3 neighbourhood spans at most this many levels.
constexpr int kFlatRadius = 1;
constexpr std::uint8_t kFlatSpread = 6;
// A field holds a flat square of this radius (5x5) and this many flat pixels.
constexpr int kWideRadius = 2;
constexpr std::size_t kFieldArea = 120;
// ... or reaches this far (a thin strip of a field).
constexpr std::size_t kStripLength = 40;
// ... or lies this near a field of its level.
constexpr std::size_t kNearField = 16;
// Ink: at least this far below the background after normalising.
constexpr std::uint8_t kInkBelow = 170;
// A mark: pixels at least this far below white, touching (also across a corner).
constexpr int kFaint = 32;
// Marks no darker than this are left as they are by the contrast stretch.
constexpr int kMinContrast = 64;
// ... and so are specks (the corners of a selection), unless they lie this
// near a mark of greyed text (darkened at least this much): the dot of an i.
constexpr std::size_t kSmallestStretched = 12;
constexpr std::uint32_t kSpeckReach = 4;
constexpr float kGreyedFactor = 1.4F;
// Marks that are no glyphs (in pixels of the screen).
constexpr std::uint32_t kFrameSide = 24;
constexpr double kFrameFill = 0.25;
constexpr std::uint32_t kRuleThin = 3, kRuleUpright = 28, kRuleAcross = 40;
constexpr std::uint32_t kTallestGlyph = 36;
// Lines are enlarged toward this height (pixels from ascender to descender).
constexpr double kWantedLineHeight = 40.0;

struct Clip {
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

Clip clip(const Grey& g, Box b) {
  const auto lo = [](std::int64_t v, std::uint32_t limit) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, limit));
  };
  Clip c;
  c.x0 = lo(b.x, g.width);
  c.y0 = lo(b.y, g.height);
  c.x1 = lo(static_cast<std::int64_t>(b.x) + std::max(0, b.width), g.width);
  c.y1 = lo(static_cast<std::int64_t>(b.y) + std::max(0, b.height), g.height);
  return c;
}

std::uint8_t most_common(const Grey& g, Clip c) {
  std::array<std::uint32_t, 256> hist{};
  for (std::uint32_t y = c.y0; y < c.y1; ++y) {
    for (std::uint32_t x = c.x0; x < c.x1; ++x) ++hist[g.at(x, y)];
  }
  return static_cast<std::uint8_t>(std::max_element(hist.begin(), hist.end()) - hist.begin());
}

// The smallest and largest level of every pixel's square neighbourhood of
// radius r, one direction after the other.
void spread(const Grey& g, int r, std::vector<std::uint8_t>& lo, std::vector<std::uint8_t>& hi) {
  const std::size_t w = g.width, h = g.height;
  std::vector<std::uint8_t> rlo(w * h), rhi(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t a = 255, b = 0;
      const std::size_t from = x >= static_cast<std::size_t>(r) ? x - r : 0;
      const std::size_t to = std::min(w - 1, x + r);
      for (std::size_t k = from; k <= to; ++k) {
        const std::uint8_t v = g.px[y * w + k];
        a = std::min(a, v);
        b = std::max(b, v);
      }
      rlo[y * w + x] = a;
      rhi[y * w + x] = b;
    }
  }
  lo.assign(w * h, 255);
  hi.assign(w * h, 0);
  for (std::size_t y = 0; y < h; ++y) {
    const std::size_t from = y >= static_cast<std::size_t>(r) ? y - r : 0;
    const std::size_t to = std::min(h - 1, y + r);
    for (std::size_t k = from; k <= to; ++k) {
      for (std::size_t x = 0; x < w; ++x) {
        lo[y * w + x] = std::min(lo[y * w + x], rlo[k * w + x]);
        hi[y * w + x] = std::max(hi[y * w + x], rhi[k * w + x]);
      }
    }
  }
}

// The flat pixels that make up fields: groups of flat pixels of one level
// (neighbours within a few levels of each other) of some size that hold a
// wider flat square somewhere, or that reach farther than a glyph (the
// thin strip of a selection below its text), or that lie in the box of a
// field of their own level (or, in no box, near one); and in `enclosing`,
// for every pixel, the level of the smallest field box that holds it, or
// -1. The flat inside of a bold glyph's stroke is a group too, but a
// narrow one (or, for large glyphs, a small one): taken for a field, the
// stroke's inside would be no ink and the glyph hollow.
struct FieldBox {
  int level;
  std::size_t x0, y0, x1, y1;  // ends excluded
  std::size_t area() const { return (x1 - x0) * (y1 - y0); }
};

std::vector<bool> field_pixels(const Grey& g, const std::vector<std::uint8_t>& lo, const std::vector<std::uint8_t>& hi,
                               std::vector<int>& enclosing) {
  std::vector<FieldBox> boxes;
  const std::size_t w = g.width, h = g.height, n = w * h;
  std::vector<std::uint8_t> wide_lo, wide_hi;
  spread(g, kWideRadius, wide_lo, wide_hi);
  auto flat = [&](std::size_t i) { return hi[i] - lo[i] <= kFlatSpread; };
  std::vector<bool> seen(n, false), field(n, false);
  std::vector<std::size_t> group, todo;
  struct Small {
    std::vector<std::size_t> pixels;
    std::size_t x0, y0, x1, y1;
  };
  std::vector<Small> small;
  for (std::size_t start = 0; start < n; ++start) {
    if (seen[start] || !flat(start)) continue;
    group.clear();
    todo.assign(1, start);
    seen[start] = true;
    bool wide = false;
    std::size_t x0 = w, x1 = 0, y0 = h, y1 = 0;
    while (!todo.empty()) {
      const std::size_t i = todo.back();
      todo.pop_back();
      group.push_back(i);
      wide = wide || wide_hi[i] - wide_lo[i] <= kFlatSpread;
      const std::size_t x = i % w, y = i / w;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x + 1);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y + 1);
      auto join = [&](std::size_t j) {
        if (seen[j] || !flat(j) || std::abs(int(g.px[j]) - int(g.px[i])) > kFlatSpread) return;
        seen[j] = true;
        todo.push_back(j);
      };
      if (x > 0) join(i - 1);
      if (x + 1 < w) join(i + 1);
      if (y > 0) join(i - w);
      if (y + 1 < h) join(i + w);
    }
    const bool strip = std::max(x1 - x0, y1 - y0) >= kStripLength && group.size() >= kStripLength;
    if ((wide && group.size() >= kFieldArea) || strip) {
      for (std::size_t i : group) field[i] = true;
      boxes.push_back(FieldBox{g.px[start], x0, y0, x1, y1});
    } else {
      small.push_back(Small{group, x0, y0, x1, y1});
    }
  }
  // The boxes of one level's fields near each other (a selection's strips
  // above and below its text) are one box; the smallest box holding a
  // pixel (or its edge) is the one it lies in where boxes nest.
  for (std::size_t a = 0; a < boxes.size(); ++a) {
    for (bool grew = true; grew;) {
      grew = false;
      for (std::size_t b = a + 1; b < boxes.size();) {
        FieldBox& p = boxes[a];
        const FieldBox& q = boxes[b];
        const bool near = std::abs(p.level - q.level) <= kFlatSpread && p.x0 <= q.x1 + kNearField &&
                          q.x0 <= p.x1 + kNearField && p.y0 <= q.y1 + kNearField && q.y0 <= p.y1 + kNearField;
        if (!near) {
          ++b;
          continue;
        }
        p = FieldBox{p.level, std::min(p.x0, q.x0), std::min(p.y0, q.y0), std::max(p.x1, q.x1), std::max(p.y1, q.y1)};
        boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(b));
        grew = true;
      }
    }
  }
  std::sort(boxes.begin(), boxes.end(), [](const FieldBox& a, const FieldBox& b) { return a.area() > b.area(); });
  enclosing.assign(n, -1);
  for (const FieldBox& b : boxes) {
    const std::size_t x0 = b.x0 > 0 ? b.x0 - 1 : 0, y0 = b.y0 > 0 ? b.y0 - 1 : 0;
    const std::size_t x1 = std::min(w, b.x1 + 1), y1 = std::min(h, b.y1 + 1);
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t x = x0; x < x1; ++x) enclosing[y * w + x] = b.level;
    }
  }
  // A small group in the box of a field of its level is a piece of that
  // field (between the descenders of a selected text and the selection's
  // edge); one in the box of a field of another level is not (the inside of
  // a bold white glyph on a selection, near the white around it); one in no
  // box is when a field pixel of its level lies near.
  std::vector<bool> grown = field;
  for (const Small& sm : small) {
    const int level = g.px[sm.pixels.front()];
    const int around = enclosing[sm.pixels.front()];
    if (around >= 0) {
      if (std::abs(around - level) <= kFlatSpread) {
        for (std::size_t i : sm.pixels) grown[i] = true;
      }
      continue;
    }
    const std::size_t fx0 = sm.x0 >= kNearField ? sm.x0 - kNearField : 0;
    const std::size_t fy0 = sm.y0 >= kNearField ? sm.y0 - kNearField : 0;
    const std::size_t fx1 = std::min(w, sm.x1 + kNearField), fy1 = std::min(h, sm.y1 + kNearField);
    bool near = false;
    for (std::size_t y = fy0; y < fy1 && !near; ++y) {
      for (std::size_t x = fx0; x < fx1 && !near; ++x) {
        const std::size_t j = y * w + x;
        near = field[j] && std::abs(int(g.px[j]) - level) <= kFlatSpread;
      }
    }
    if (near) {
      for (std::size_t i : sm.pixels) grown[i] = true;
    }
  }
  return grown;
}

double catmull_rom(double t) {
  t = std::fabs(t);
  if (t < 1.0) return 1.5 * t * t * t - 2.5 * t * t + 1.0;
  if (t < 2.0) return -0.5 * t * t * t + 2.5 * t * t - 4.0 * t + 2.0;
  return 0.0;
}

struct Mark {
  std::vector<std::size_t> pixels;
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // its box, ends excluded
  int darkest = 0;                                // 255 - the lowest level
};

// Calls `f` with each mark of the image (see erase_frames).
template <class F>
void for_each_mark(const Grey& g, F f) {
  const std::size_t w = g.width, h = g.height, n = w * h;
  auto dark = [&](std::size_t i) { return 255 - int(g.px[i]) >= kFaint; };
  std::vector<bool> seen(n, false);
  std::vector<std::size_t> todo;
  Mark m;
  for (std::size_t start = 0; start < n; ++start) {
    if (seen[start] || !dark(start)) continue;
    m.pixels.clear();
    m.x0 = m.x1 = static_cast<std::uint32_t>(start % w);
    m.y0 = m.y1 = static_cast<std::uint32_t>(start / w);
    m.darkest = 0;
    seen[start] = true;
    todo.assign(1, start);
    while (!todo.empty()) {
      const std::size_t i = todo.back();
      todo.pop_back();
      m.pixels.push_back(i);
      const std::size_t x = i % w, y = i / w;
      m.x0 = std::min<std::uint32_t>(m.x0, static_cast<std::uint32_t>(x));
      m.x1 = std::max<std::uint32_t>(m.x1, static_cast<std::uint32_t>(x));
      m.y0 = std::min<std::uint32_t>(m.y0, static_cast<std::uint32_t>(y));
      m.y1 = std::max<std::uint32_t>(m.y1, static_cast<std::uint32_t>(y));
      m.darkest = std::max(m.darkest, 255 - int(g.px[i]));
      for (std::size_t ny = y > 0 ? y - 1 : 0; ny <= std::min(h - 1, y + 1); ++ny) {
        for (std::size_t nx = x > 0 ? x - 1 : 0; nx <= std::min(w - 1, x + 1); ++nx) {
          const std::size_t j = ny * w + nx;
          if (seen[j] || !dark(j)) continue;
          seen[j] = true;
          todo.push_back(j);
        }
      }
    }
    ++m.x1;
    ++m.y1;
    f(m);
  }
}

}  // namespace

Grey to_grey(const Pixels& image) {
  Grey g;
  g.width = image.width;
  g.height = image.height;
  g.px.resize(static_cast<std::size_t>(g.width) * g.height);
  for (std::size_t i = 0; i < g.px.size(); ++i) {
    const std::uint8_t* p = &image.bgra[i * 4];
    g.px[i] = static_cast<std::uint8_t>((p[0] * 29 + p[1] * 150 + p[2] * 77) >> 8);
  }
  return g;
}

std::vector<std::uint8_t> background_levels(const Grey& g) {
  const std::size_t w = g.width, h = g.height, n = w * h;
  if (n == 0) return {};
  std::vector<std::uint8_t> lo, hi;
  spread(g, kFlatRadius, lo, hi);
  // Nearest flat pixel by a two-pass chamfer distance (3 straight, 4
  // diagonal), carrying that pixel's level along.
  constexpr std::uint32_t kFar = std::numeric_limits<std::uint32_t>::max() / 2;
  std::vector<std::uint32_t> dist(n, kFar);
  std::vector<std::uint8_t> level(n, 0);
  bool any = false;
  // A field is most often a rectangle (a selection, a row, an entry): a
  // pixel off the fields within the box of one lies on that field, however
  // close the field around it comes (a glyph that touches a selection's
  // edge); `enclosing` is that field's level, or -1.
  std::vector<int> enclosing;
  const std::vector<bool> fields = field_pixels(g, lo, hi, enclosing);
  for (std::size_t i = 0; i < n; ++i) {
    if (fields[i]) {
      dist[i] = 0;
      level[i] = g.px[i];
      any = true;
    }
  }
  if (!any) return std::vector<std::uint8_t>(n, most_common(g, Clip{0, 0, g.width, g.height}));
  auto relax = [&](std::size_t i, std::size_t from, std::uint32_t step) {
    if (dist[from] + step < dist[i]) {
      dist[i] = dist[from] + step;
      level[i] = level[from];
    }
  };
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      if (x > 0) relax(i, i - 1, 3);
      if (y > 0) {
        relax(i, i - w, 3);
        if (x > 0) relax(i, i - w - 1, 4);
        if (x + 1 < w) relax(i, i - w + 1, 4);
      }
    }
  }
  for (std::size_t y = h; y-- > 0;) {
    for (std::size_t x = w; x-- > 0;) {
      const std::size_t i = y * w + x;
      if (x + 1 < w) relax(i, i + 1, 3);
      if (y + 1 < h) {
        relax(i, i + w, 3);
        if (x + 1 < w) relax(i, i + w + 1, 4);
        if (x > 0) relax(i, i + w - 1, 4);
      }
    }
  }
  // The edge between two fields (a selection on an entry, a dark row on a
  // window) is no ink: it is not flat, as its neighbourhood reaches over the
  // edge, and where a glyph comes close its own field's flat inside may lie
  // farther than the other field's. A pixel at the level of a field's pixel
  // next to it (straight, not across a corner) belongs to that field,
  // passed on from pixel to pixel along the edge.
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::abs(int(g.px[i]) - int(level[i])) <= kFlatSpread) todo.push_back(i);
  }
  while (!todo.empty()) {
    const std::size_t i = todo.back();
    todo.pop_back();
    const std::size_t x = i % w, y = i / w;
    auto pass_on = [&](std::size_t j) {
      const int field = level[i];
      if (std::abs(int(g.px[j]) - int(level[j])) <= kFlatSpread) return;  // already its field's
      if (std::abs(int(g.px[j]) - field) > kFlatSpread) return;
      level[j] = static_cast<std::uint8_t>(field);
      todo.push_back(j);
    };
    if (x > 0) pass_on(i - 1);
    if (x + 1 < w) pass_on(i + 1);
    if (y > 0) pass_on(i - w);
    if (y + 1 < h) pass_on(i + w);
  }
  // A pixel blended from one field and a glyph drawn on it, next to
  // another field (a glyph touching a selection's edge), belongs to the
  // field next to it whose level it is closer to than its own.
  std::vector<std::uint8_t> blended = level;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t j = y * w + x;
      const int p = g.px[j], own = level[j];
      if (std::abs(p - own) <= kFlatSpread) continue;
      auto closer = [&](std::size_t k) {
        if (std::abs(int(g.px[k]) - int(level[k])) > kFlatSpread) return;  // not a field's
        const int field = level[k];
        if (std::min(field, own) < p && p < std::max(field, own) && std::abs(p - field) < std::abs(p - own)) {
          blended[j] = static_cast<std::uint8_t>(field);
        }
      };
      if (x > 0) closer(j - 1);
      if (x + 1 < w) closer(j + 1);
      if (y > 0) closer(j - w);
      if (y + 1 < h) closer(j + w);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!fields[i] && enclosing[i] >= 0) blended[i] = static_cast<std::uint8_t>(enclosing[i]);
  }
  return blended;
}

bool normalise_polarity(Grey& g) {
  const auto bg = background_levels(g);
  bool inverted = false;
  for (std::size_t i = 0; i < g.px.size(); ++i) {
    const int b = bg[i];
    const int p = g.px[i];
    // How far the pixel lies from its background, against how far any
    // pixel could: ink becomes dark, the background white, whichever way
    // round the screen draws them.
    const int room = std::max(b, 255 - b);
    const int away = std::abs(p - b);
    g.px[i] = static_cast<std::uint8_t>(255 - std::min(255, room == 0 ? 0 : away * 255 / room));
    if (b < 128) inverted = true;
  }
  return inverted;
}

namespace {

// Whether a mark is a solid triangle pointing along its rows (`across` =
// false: up or down) or its columns: each row (column) one run of ink, the
// runs narrowing steadily from a base at least 6 pixels wide to a tip, the
// base 1.2 to 3.2 times the height. No glyph is that: a T or a 7 narrows at
// once, a v or an A has two strokes.
bool is_arrow(const Grey& g, const Mark& m, bool across) {
  const std::uint32_t w = m.x1 - m.x0, h = m.y1 - m.y0;
  const std::uint32_t base_len = across ? h : w, height = across ? w : h;
  if (base_len < 6 || base_len > 24 || height < 3 || height > 14) return false;
  const double ratio = static_cast<double>(base_len) / height;
  if (ratio < 1.2 || ratio > 3.2) return false;
  std::vector<std::uint32_t> lo(height, base_len), hi(height, 0), count(height, 0);
  for (std::size_t i : m.pixels) {
    if (255 - int(g.px[i]) < 128) continue;  // the glyph's body, not its soft edge
    const std::uint32_t x = static_cast<std::uint32_t>(i % g.width) - m.x0;
    const std::uint32_t y = static_cast<std::uint32_t>(i / g.width) - m.y0;
    const std::uint32_t r = across ? x : y, c = across ? y : x;
    lo[r] = std::min(lo[r], c);
    hi[r] = std::max(hi[r], c + 1);
    ++count[r];
  }
  std::vector<std::uint32_t> widths(height, 0);
  for (std::uint32_t r = 0; r < height; ++r) {
    if (count[r] == 0) continue;
    if (hi[r] - lo[r] != count[r]) return false;  // two strokes
    widths[r] = count[r];
  }
  // Narrowing toward one end, either one.
  const bool from_first = widths.front() >= widths.back();
  if (!from_first) std::reverse(widths.begin(), widths.end());
  const double step = 2.0 * base_len / height + 2.0;
  if (widths.front() < base_len * 7 / 10) return false;
  if (widths.back() * 5 > base_len * 2) return false;
  for (std::uint32_t r = 1; r < height; ++r) {
    if (widths[r] > widths[r - 1] + 1) return false;
    if (static_cast<double>(widths[r - 1]) - widths[r] > step) return false;
  }
  return true;
}

}  // namespace

std::size_t erase_frames(Grey& g) {
  std::vector<std::size_t> gone;
  std::size_t count = 0;
  for_each_mark(g, [&](const Mark& m) {
    const std::uint32_t w = m.x1 - m.x0, h = m.y1 - m.y0;
    const double fill = static_cast<double>(m.pixels.size()) / (static_cast<double>(w) * h);
    const bool frame = w >= kFrameSide && h >= kFrameSide && fill < kFrameFill;
    const bool rule = (w <= kRuleThin && h >= kRuleUpright) || (h <= kRuleThin && w >= kRuleAcross);
    const bool arrow = is_arrow(g, m, false) || is_arrow(g, m, true);
    if (!frame && !rule && !arrow && h <= kTallestGlyph) return;
    gone.insert(gone.end(), m.pixels.begin(), m.pixels.end());
    ++count;
  });
  for (std::size_t i : gone) g.px[i] = 255;
  return count;
}

void stretch_contrast(Grey& g) {
  std::vector<std::uint8_t> out = g.px;
  // The factor each pixel of a stretched mark was darkened by.
  std::vector<float> factor(g.px.size(), 0.0F);
  std::vector<Mark> specks;
  auto darken = [&](const Mark& m, double k) {
    for (std::size_t i : m.pixels) {
      out[i] = static_cast<std::uint8_t>(255 - std::min(255L, std::lround((255 - g.px[i]) * k)));
    }
  };
  for_each_mark(g, [&](const Mark& m) {
    if (m.darkest <= kMinContrast || m.darkest >= 255) return;
    if (m.pixels.size() < kSmallestStretched) {
      specks.push_back(m);
      return;
    }
    const double k = 255.0 / m.darkest;
    darken(m, k);
    for (std::size_t i : m.pixels) factor[i] = static_cast<float>(k);
  });
  // A speck beside a stretched mark of greyed text (the dot of its i) is
  // darkened as much as that mark.
  for (const Mark& m : specks) {
    const std::uint32_t x0 = m.x0 >= kSpeckReach ? m.x0 - kSpeckReach : 0;
    const std::uint32_t y0 = m.y0 >= kSpeckReach ? m.y0 - kSpeckReach : 0;
    const std::uint32_t x1 = std::min(g.width, m.x1 + kSpeckReach), y1 = std::min(g.height, m.y1 + kSpeckReach);
    float k = 0;
    for (std::uint32_t y = y0; y < y1; ++y) {
      for (std::uint32_t x = x0; x < x1; ++x) k = std::max(k, factor[static_cast<std::size_t>(y) * g.width + x]);
    }
    if (k >= kGreyedFactor) darken(m, k);
  }
  g.px = std::move(out);
}

void blank_outside(Grey& g, Box keep, std::uint8_t fill) {
  const Clip c = clip(g, keep);
  for (std::uint32_t y = 0; y < g.height; ++y) {
    for (std::uint32_t x = 0; x < g.width; ++x) {
      const bool inside = !c.empty() && x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
      if (!inside) g.px[static_cast<std::size_t>(y) * g.width + x] = fill;
    }
  }
}

namespace {

// The area's inside, past the frame of an entry or a button.
Clip inside(const Grey& g, Box area) {
  Clip c = clip(g, Box{area.x + 4, area.y + 1, area.width - 8, area.height - 2});
  if (c.empty()) c = clip(g, area);
  return c;
}

}  // namespace

bool erase_cursor(Grey& g, Box area) {
  const Clip c = inside(g, area);
  if (c.empty()) return false;
  auto ink = [&](std::uint32_t x, std::uint32_t y) { return g.at(x, y) < kInkBelow; };
  // The rows from the first to the last holding ink, with or without some columns.
  auto extent = [&](const std::vector<bool>& skip, std::uint32_t& top, std::uint32_t& bottom) {
    top = c.y1;
    bottom = c.y0;
    for (std::uint32_t y = c.y0; y < c.y1; ++y) {
      for (std::uint32_t x = c.x0; x < c.x1; ++x) {
        if (skip[x - c.x0] || !ink(x, y)) continue;
        top = std::min(top, y);
        bottom = std::max(bottom, y + 1);
        break;
      }
    }
    return top < bottom;
  };
  std::vector<bool> none(c.x1 - c.x0, false);
  std::uint32_t top = 0, bottom = 0;
  if (!extent(none, top, bottom) || bottom - top < 6) return false;
  // Columns inked from the top to the bottom, in runs of at most two.
  std::vector<bool> full(c.x1 - c.x0, false);
  for (std::uint32_t x = c.x0; x < c.x1; ++x) {
    bool all = true;
    for (std::uint32_t y = top; y < bottom && all; ++y) all = ink(x, y);
    full[x - c.x0] = all;
  }
  std::vector<bool> bar(full.size(), false);
  bool any = false;
  for (std::size_t x = 0; x < full.size();) {
    if (!full[x]) {
      ++x;
      continue;
    }
    std::size_t end = x;
    while (end < full.size() && full[end]) ++end;
    if (end - x <= 2) {
      for (std::size_t k = x; k < end; ++k) bar[k] = true;
      any = true;
    }
    x = end;
  }
  if (!any) return false;
  // The cursor reaches above every glyph and below the baseline (the row
  // most glyphs end on), where the stem of an l, a d or an L ends.
  std::uint32_t rest_top = 0, rest_bottom = 0;
  if (extent(bar, rest_top, rest_bottom)) {
    if (rest_top <= top) return false;
    std::vector<std::uint32_t> ends(c.y1 - c.y0 + 1, 0);
    for (std::uint32_t x = c.x0; x < c.x1; ++x) {
      if (bar[x - c.x0]) continue;
      for (std::uint32_t y = c.y1; y-- > c.y0;) {
        if (ink(x, y)) {
          ++ends[y - c.y0];
          break;
        }
      }
    }
    const auto baseline = c.y0 + static_cast<std::uint32_t>(std::max_element(ends.begin(), ends.end()) - ends.begin());
    if (bottom < baseline + 1 + 2) return false;
  }
  for (std::uint32_t x = c.x0; x < c.x1; ++x) {
    if (!bar[x - c.x0]) continue;
    for (std::uint32_t y = top; y < bottom; ++y) g.px[static_cast<std::size_t>(y) * g.width + x] = 255;
  }
  return true;
}

TextLines text_lines(const Grey& g, Box area) {
  const Clip c = inside(g, area);
  TextLines out;
  if (c.empty()) return out;
  std::vector<bool> ink(c.y1 - c.y0, false);
  for (std::uint32_t y = c.y0; y < c.y1; ++y) {
    for (std::uint32_t x = c.x0; x < c.x1 && !ink[y - c.y0]; ++x) ink[y - c.y0] = g.at(x, y) < kInkBelow;
  }
  // Bands of ink rows, with gaps of up to two rows closed.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bands;
  for (std::uint32_t r = 0; r < ink.size(); ++r) {
    if (!ink[r]) continue;
    if (!bands.empty() && r - bands.back().second <= 2) {
      bands.back().second = r + 1;
    } else {
      bands.emplace_back(r, r + 1);
    }
  }
  for (const auto& [top, bottom] : bands) {
    if (bottom - top <= 2) continue;
    ++out.count;
    out.line_height = std::max(out.line_height, bottom - top);
  }
  return out;
}

std::uint32_t enlargement(std::uint32_t width, std::uint32_t height, std::uint32_t line_height, std::uint32_t max_side) {
  const std::uint64_t m = std::max(width, height);
  if (m == 0) return 1;
  std::uint32_t k = 1;
  if (line_height > 0) {
    k = static_cast<std::uint32_t>(std::clamp(std::lround(kWantedLineHeight / line_height), 1L, 4L));
  } else if (m * 3 <= 1200) {
    k = 3;
  } else if (m * 2 <= 2400) {
    k = 2;
  }
  while (k > 1 && m * k > max_side) --k;
  return k;
}

Grey enlarge(const Grey& g, std::uint32_t k) {
  if (k <= 1 || g.width == 0 || g.height == 0) return g;
  const std::uint32_t w = g.width, h = g.height, W = w * k, H = h * k;
  // Per phase (the destination pixel's place within its source pixel): the
  // first of the four source taps, relative, and their weights.
  struct Taps {
    int first;
    std::array<double, 4> weight;
  };
  std::vector<Taps> phases(k);
  for (std::uint32_t j = 0; j < k; ++j) {
    const double s = (j + 0.5) / k - 0.5;
    const double base = std::floor(s);
    const double t = s - base;
    phases[j].first = static_cast<int>(base) - 1;
    for (int n = 0; n < 4; ++n) phases[j].weight[n] = catmull_rom(t - (n - 1));
  }
  auto index = [](std::int64_t v, std::uint32_t limit) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, static_cast<std::int64_t>(limit) - 1));
  };
  std::vector<float> across(static_cast<std::size_t>(W) * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = &g.px[static_cast<std::size_t>(y) * w];
    for (std::uint32_t x = 0; x < W; ++x) {
      const Taps& p = phases[x % k];
      const std::int64_t first = static_cast<std::int64_t>(x / k) + p.first;
      double v = 0;
      for (int n = 0; n < 4; ++n) v += p.weight[n] * row[index(first + n, w)];
      across[static_cast<std::size_t>(y) * W + x] = static_cast<float>(v);
    }
  }
  Grey out;
  out.width = W;
  out.height = H;
  out.px.resize(static_cast<std::size_t>(W) * H);
  for (std::uint32_t y = 0; y < H; ++y) {
    const Taps& p = phases[y % k];
    const std::int64_t first = static_cast<std::int64_t>(y / k) + p.first;
    const float* rows[4];
    for (int n = 0; n < 4; ++n) rows[n] = &across[index(first + n, h) * W];
    std::uint8_t* dst = &out.px[static_cast<std::size_t>(y) * W];
    for (std::uint32_t x = 0; x < W; ++x) {
      double v = 0;
      for (int n = 0; n < 4; ++n) v += p.weight[n] * rows[n][x];
      dst[x] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
    }
  }
  return out;
}

}  // namespace qn::desktop_backend::text_image
