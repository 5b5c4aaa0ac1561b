// Getting screen images ready for the recogniser, on small drawn images:
// which pixels count as ink whatever the colours, how many lines an area
// holds, how much to enlarge and how.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "desktop_backend/text_image.hpp"

namespace qn::desktop_backend::text_image {
namespace {

Grey filled(std::uint32_t w, std::uint32_t h, std::uint8_t level) {
  Grey g;
  g.width = w;
  g.height = h;
  g.px.assign(static_cast<std::size_t>(w) * h, level);
  return g;
}

void paint(Grey& g, Box b, std::uint8_t level) {
  for (std::int32_t y = b.y; y < b.y + b.height; ++y) {
    for (std::int32_t x = b.x; x < b.x + b.width; ++x) g.px[static_cast<std::size_t>(y) * g.width + x] = level;
  }
}

// A glyph-like mark: a stem and a bar, strokes two pixels wide.
void glyph(Grey& g, std::int32_t x, std::int32_t y, std::uint8_t level) {
  paint(g, Box{x, y, 2, 10}, level);
  paint(g, Box{x + 2, y + 4, 6, 2}, level);
}

TEST(TextImage, GreyFromColour) {
  Pixels p;
  p.width = 3;
  p.height = 1;
  p.bgra = {0, 0, 0, 255, 255, 255, 255, 255, 228, 132, 53, 255};  // black, white, a selection blue
  const Grey g = to_grey(p);
  ASSERT_EQ(g.px.size(), 3u);
  EXPECT_EQ(g.px[0], 0);
  EXPECT_GE(g.px[1], 254);
  EXPECT_NEAR(g.px[2], 118, 3);
}

// Ink becomes dark and its field white, whichever way round they are drawn;
// the answer says whether any field was dark.
TEST(TextImage, InkIsDarkOnWhiteWhateverTheColours) {
  struct Case {
    const char* name;
    std::uint8_t field, ink;
    bool inverted;
  };
  const std::vector<Case> cases = {
      {"dark text on a light window", 246, 40, false},
      {"black on white", 255, 0, false},
      {"light text on a dark row", 43, 242, true},
      {"white on a selection", 118, 255, true},
      {"dark on a mid-light button", 200, 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grey g = filled(40, 20, c.field);
    glyph(g, 10, 5, c.ink);
    EXPECT_EQ(normalise_polarity(g), c.inverted);
    EXPECT_LE(g.at(10, 8), 60) << "the stem";
    EXPECT_LE(g.at(14, 9), 60) << "the bar";
    EXPECT_GE(g.at(2, 2), 250) << "the field";
    EXPECT_GE(g.at(30, 15), 250) << "the field";
  }
}

// A dark row on a light window, and a selection band inside a white entry:
// each field's text is ink, and the edges between the fields are not.
TEST(TextImage, FieldsSideBySideEachKeepTheirText) {
  Grey g = filled(60, 40, 246);
  paint(g, Box{0, 20, 60, 20}, 43);  // the lower half: a dark row
  glyph(g, 10, 3, 30);               // dark text above
  glyph(g, 30, 25, 240);             // light text below
  Grey entry = filled(60, 30, 255);
  paint(entry, Box{6, 8, 40, 15}, 118);  // a selection band
  glyph(entry, 12, 10, 255);             // white text on it
  glyph(entry, 30, 10, 255);
  struct Case {
    const char* name;
    Grey* image;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ink, field;
  };
  std::vector<Case> cases = {
      {"dark row on a window", &g, {{10, 6}, {14, 8}, {30, 28}, {34, 30}},
       {{50, 5}, {50, 19}, {50, 20}, {50, 35}, {0, 19}, {0, 20}}},
      {"selection in an entry", &entry, {{12, 13}, {16, 15}, {30, 13}, {34, 15}},
       // the band's edge right above the stems, which touch the band's
       // flat inside only at a slant
       {{6, 8}, {45, 22}, {25, 8}, {25, 22}, {5, 15}, {46, 15}, {50, 15}, {25, 7}, {25, 23}, {12, 8}, {13, 8},
        {30, 8}, {31, 8}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    normalise_polarity(*c.image);
    for (const auto& [x, y] : c.ink) EXPECT_LE(c.image->at(x, y), 60) << x << "," << y;
    for (const auto& [x, y] : c.field) EXPECT_GE(c.image->at(x, y), 230) << x << "," << y;
  }
}

// A glyph close to a selection's edge: pixels of the edge's column are
// blended from the selection and the glyph, next to the white entry. They
// are the selection's, so no marks of ink stand before the text.
TEST(TextImage, AGlyphAtASelectionsEdgeLeavesNoMarks) {
  Grey g = filled(40, 30, 255);
  paint(g, Box{10, 5, 30, 20}, 118);  // the selection
  paint(g, Box{12, 8, 2, 14}, 255);   // a white stem near its edge
  paint(g, Box{10, 12, 1, 1}, 150);   // the edge blended with the stem
  paint(g, Box{10, 14, 1, 1}, 160);
  normalise_polarity(g);
  for (std::uint32_t y = 5; y < 25; ++y) EXPECT_GE(g.at(10, y), 170) << "row " << y;  // no ink
  for (std::uint32_t y = 8; y < 22; ++y) EXPECT_LE(g.at(12, y), 60) << "row " << y;
}

// A bold glyph's stroke is wide enough to be flat inside; that inside is
// ink all the same (the glyph is not hollow), whatever the field's colour.
// A selection's thin strip below its text, cut by a descender, is still
// the selection's field, so the descender is ink.
TEST(TextImage, BoldStrokesAndThinStripsOfAField) {
  struct Case {
    const char* name;
    std::uint8_t field, ink;
    std::vector<Box> strokes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ink_at;
  };
  const std::vector<Case> cases = {
      {"a bold stem", 246, 30, {{10, 4, 4, 16}}, {{11, 10}, {12, 10}, {11, 5}, {12, 18}}},
      {"a bold L", 255, 20, {{10, 4, 4, 16}, {14, 16, 8, 4}}, {{11, 10}, {12, 17}, {18, 17}}},
      {"a bold stem on a dark row", 43, 240, {{10, 4, 4, 16}}, {{11, 10}, {12, 12}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grey g = filled(40, 24, c.field);
    for (const Box& b : c.strokes) paint(g, b, c.ink);
    normalise_polarity(g);
    for (const auto& [x, y] : c.ink_at) EXPECT_LE(g.at(x, y), 60) << x << "," << y;
    EXPECT_GE(g.at(30, 10), 230) << "the field";
  }

  // White text on a selection band whose strip below the text is four rows
  // tall; the glyphs stand too close for the band to be flat between them,
  // and a descender cuts the strip close to the band's end.
  Grey sel = filled(90, 30, 255);
  paint(sel, Box{3, 4, 80, 17}, 119);  // the band: columns 3 to 82, rows 4 to 20
  for (std::int32_t x = 6; x <= 70; x += 4) paint(sel, Box{x, 10, 2, 7}, 240);  // stems on rows 10 to 16
  paint(sel, Box{74, 10, 2, 10}, 240);  // a descender down to row 19
  normalise_polarity(sel);
  for (std::uint32_t y = 10; y < 20; ++y) EXPECT_LE(sel.at(74, y), 60) << "the descender, row " << y;
  for (std::uint32_t x = 4; x < 82; ++x) {
    if (x == 74 || x == 75) continue;
    EXPECT_GE(sel.at(x, 19), 230) << "the strip, column " << x;
  }
}

// A selection drawn tight around its text: white glyphs touch its edge, a
// column of the selection's colour (or a blend of it) all that lies
// between them and the white around the selection. They are ink all the
// same, and the white around stays white.
TEST(TextImage, GlyphsTouchingATightSelectionsEdgeAreInk) {
  struct Case {
    const char* name;
    Box stem;
    std::uint8_t edge;  // the selection's column or row between the stem and the white
    Box edge_box;
  };
  // The selection: columns 10 to 49, rows 5 to 24, of level 119.
  const std::vector<Case> cases = {
      {"a stem at the right edge", {47, 9, 2, 14}, 130, {49, 9, 1, 14}},
      {"a stem at the left edge", {11, 9, 2, 14}, 119, {10, 9, 1, 14}},
      {"a descender at the bottom", {30, 12, 2, 12}, 125, {30, 24, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grey g = filled(70, 34, 255);
    paint(g, Box{10, 5, 40, 20}, 119);
    for (std::int32_t x = 16; x < 44; x += 4) paint(g, Box{x, 9, 2, 8}, 255);  // more text, close together
    paint(g, c.stem, 255);
    paint(g, c.edge_box, c.edge);
    normalise_polarity(g);
    for (std::int32_t y = c.stem.y; y < c.stem.y + c.stem.height; ++y) {
      for (std::int32_t x = c.stem.x; x < c.stem.x + c.stem.width; ++x) EXPECT_LE(g.at(x, y), 60) << x << "," << y;
    }
    for (std::uint32_t y = 0; y < 34; ++y) {
      EXPECT_GE(g.at(5, y), 230) << "the white left of the selection, row " << y;
      EXPECT_GE(g.at(55, y), 230) << "the white right of it, row " << y;
    }
    for (std::uint32_t x = 0; x < 70; ++x) EXPECT_GE(g.at(x, 28), 230) << "the white below it, column " << x;
  }
}

TEST(TextImage, AnImageWithoutFlatPixelsKeepsItsMostCommonLevel) {
  // A checkerboard of two levels, the lighter slightly more common.
  Grey g = filled(5, 5, 200);
  for (std::uint32_t y = 0; y < 5; ++y) {
    for (std::uint32_t x = 0; x < 5; ++x) {
      if ((x + y) % 2 == 1) g.px[y * 5 + x] = 20;
    }
  }
  const auto bg = background_levels(g);
  for (auto b : bg) EXPECT_EQ(b, 200);
}

// Marks that are no text go; glyphs of every shape stay.
TEST(TextImage, ErasesFramesRulesArrowsAndLargeMarks) {
  // A solid triangle: rows narrowing by two pixels from a base of `base`.
  auto triangle_down = [](Grey& g, std::int32_t x, std::int32_t y, std::int32_t base) {
    for (std::int32_t r = 0; 2 * r < base; ++r) paint(g, Box{x + r, y + r, base - 2 * r, 1}, 40);
  };
  auto triangle_right = [](Grey& g, std::int32_t x, std::int32_t y, std::int32_t base) {
    for (std::int32_t c = 0; 2 * c < base; ++c) paint(g, Box{x + c, y + c, 1, base - 2 * c}, 40);
  };
  auto outline = [](Grey& g, Box b) {
    paint(g, Box{b.x, b.y, b.width, 1}, 180);
    paint(g, Box{b.x, b.y + b.height - 1, b.width, 1}, 180);
    paint(g, Box{b.x, b.y, 1, b.height}, 180);
    paint(g, Box{b.x + b.width - 1, b.y, 1, b.height}, 180);
  };
  struct Case {
    const char* name;
    std::function<void(Grey&)> draw;
    bool erased;
  };
  const std::vector<Case> cases = {
      {"an entry's frame", [&](Grey& g) { outline(g, Box{5, 5, 100, 32}); }, true},
      {"a switch: an outline and its knob", [&](Grey& g) {
         outline(g, Box{5, 5, 50, 26});
         outline(g, Box{30, 5, 25, 26});
       }, true},
      {"an upright rule", [](Grey& g) { paint(g, Box{20, 2, 1, 30}, 150); }, true},
      {"a rule across", [](Grey& g) { paint(g, Box{5, 20, 60, 2}, 150); }, true},
      {"a combobox's arrow", [&](Grey& g) { triangle_down(g, 20, 20, 12); }, true},
      {"an expander's arrow", [&](Grey& g) { triangle_right(g, 20, 10, 12); }, true},
      {"a large icon", [](Grey& g) { paint(g, Box{10, 0, 30, 40}, 60); }, true},
      {"a glyph", [](Grey& g) { glyph(g, 20, 10, 20); }, false},
      {"an l", [](Grey& g) { paint(g, Box{20, 10, 2, 14}, 20); }, false},
      {"a dash", [](Grey& g) { paint(g, Box{20, 15, 8, 2}, 20); }, false},
      {"a T narrows at once", [](Grey& g) {
         paint(g, Box{20, 10, 10, 2}, 20);
         paint(g, Box{24, 12, 2, 10}, 20);
       }, false},
      {"a v has two strokes", [](Grey& g) {
         for (std::int32_t r = 0; r < 8; ++r) {
           paint(g, Box{20 + r / 2, 10 + r, 2, 1}, 20);
           paint(g, Box{30 - r / 2, 10 + r, 2, 1}, 20);
         }
       }, false},
      {"an O", [&](Grey& g) { outline(g, Box{20, 10, 12, 16}); }, false},
      {"a bold word of touching glyphs", [](Grey& g) { paint(g, Box{10, 10, 60, 14}, 20); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grey g = filled(120, 44, 255);
    c.draw(g);
    const Grey before = g;
    EXPECT_EQ(erase_frames(g), c.erased ? 1u : 0u);
    if (c.erased) {
      EXPECT_TRUE(std::all_of(g.px.begin(), g.px.end(), [](std::uint8_t v) { return v == 255; }));
    } else {
      EXPECT_EQ(g.px, before.px);
    }
  }
}

// Greyed text comes out black; faint marks and lone specks stay as they
// are; a speck beside greyed text (an i's dot) is darkened with it.
TEST(TextImage, StretchesTheContrastOfEachMark) {
  Grey g = filled(100, 30, 255);
  glyph(g, 10, 10, 150);                    // greyed text: a mark 105 below white
  paint(g, Box{11, 6, 2, 2}, 150);          // its i's dot, a speck two rows above
  paint(g, Box{30, 10, 6, 6}, 210);         // a faint shadow, 45 below white
  paint(g, Box{50, 10, 2, 2}, 150);         // a lone speck
  glyph(g, 70, 10, 20);                     // black text
  paint(g, Box{71, 6, 2, 2}, 150);          // a grey speck beside black text
  glyph(g, 85, 10, 0);                      // text already black
  const Grey before = g;
  stretch_contrast(g);
  EXPECT_LE(g.at(10, 12), 2) << "greyed text";
  EXPECT_LE(g.at(11, 6), 2) << "the dot of a greyed i";
  EXPECT_EQ(g.at(31, 12), 210) << "a faint mark";
  EXPECT_EQ(g.at(50, 10), 150) << "a lone speck";
  EXPECT_LE(g.at(70, 12), 2) << "black text";
  EXPECT_EQ(g.at(71, 6), 150) << "a speck beside black text";
  EXPECT_EQ(g.at(85, 12), 0);
  EXPECT_EQ(g.at(2, 2), 255) << "the field";
}

TEST(TextImage, BlankingKeepsOnlyTheBox) {
  struct Case {
    const char* name;
    Box keep;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"inside", Box{2, 1, 3, 2}, 6},
      {"over the edge", Box{8, 3, 5, 5}, 2 * 2},
      {"outside", Box{20, 20, 2, 2}, 0},
      {"empty", Box{2, 2, 0, 3}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grey g = filled(10, 5, 7);
    blank_outside(g, c.keep, 255);
    EXPECT_EQ(static_cast<std::size_t>(std::count(g.px.begin(), g.px.end(), 7)), c.kept);
    EXPECT_EQ(static_cast<std::size_t>(std::count(g.px.begin(), g.px.end(), 255)), g.px.size() - c.kept);
  }
}

// A focused entry's cursor reaches above every glyph and below the
// baseline; the stems of l, d and L end on the baseline and stay.
TEST(TextImage, ErasesTheCursorOfAFocusedEntry) {
  // A line with its baseline on row 20: x-height marks from row 13, an
  // ascender stem from row 9, a descender down to row 23.
  const std::vector<Box> letters = {{20, 13, 6, 8}, {30, 13, 6, 8}};
  const Box ascender{40, 9, 2, 12};
  const Box descender{46, 13, 2, 11};
  const Box cursor{12, 7, 1, 18};  // rows 7 to 24
  struct Case {
    const char* name;
    std::vector<Box> marks;
    std::optional<Box> erased;  // the mark that goes, if any
  };
  std::vector<Case> cases = {
      {"a cursor before the text", {cursor, letters[0], letters[1], ascender, descender}, cursor},
      {"a cursor after the text", {letters[0], ascender, Box{60, 7, 2, 18}}, Box{60, 7, 2, 18}},
      {"a cursor alone: an empty entry", {cursor}, cursor},
      {"an l among x-height letters", {letters[0], letters[1], ascender}, std::nullopt},
      {"an l and a descender", {letters[0], ascender, descender}, std::nullopt},
      {"an L: its stem ends on the baseline", {Box{20, 9, 2, 12}, Box{22, 19, 6, 2}, letters[1]}, std::nullopt},
      {"a bar three columns wide is no cursor", {Box{12, 7, 3, 18}, letters[0]}, std::nullopt},
      {"a bar no higher than the glyphs", {Box{12, 9, 1, 16}, letters[0], ascender}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grey g = filled(80, 30, 255);
    for (const Box& b : c.marks) paint(g, b, 10);
    const Grey before = g;
    EXPECT_EQ(erase_cursor(g, Box{0, 0, 80, 30}), c.erased.has_value());
    for (std::uint32_t y = 0; y < 30; ++y) {
      for (std::uint32_t x = 0; x < 80; ++x) {
        const bool in_erased = c.erased && static_cast<std::int32_t>(x) >= c.erased->x &&
                               static_cast<std::int32_t>(x) < c.erased->x + c.erased->width &&
                               static_cast<std::int32_t>(y) >= c.erased->y &&
                               static_cast<std::int32_t>(y) < c.erased->y + c.erased->height;
        ASSERT_EQ(g.at(x, y), in_erased ? 255 : before.at(x, y)) << x << "," << y;
      }
    }
  }
}

TEST(TextImage, CountsTheLinesOfAnArea) {
  struct Case {
    const char* name;
    std::vector<Box> marks;
    Box area;
    std::uint32_t count, height;
  };
  const Box area{0, 0, 80, 40};
  const std::vector<Case> cases = {
      {"one line", {{10, 10, 20, 12}, {35, 12, 10, 10}}, area, 1, 12},
      {"two lines", {{10, 5, 20, 12}, {10, 22, 30, 11}}, area, 2, 12},
      {"the dot of an i is no line", {{10, 10, 2, 2}, {10, 14, 2, 9}}, area, 1, 13},
      {"a frame is no line", {{0, 0, 80, 1}, {0, 39, 80, 1}, {0, 0, 1, 40}, {79, 0, 1, 40}}, area, 0, 0},
      {"a frame around one line", {{0, 0, 80, 1}, {0, 39, 80, 1}, {0, 0, 1, 40}, {79, 0, 1, 40}, {10, 14, 40, 13}},
       area, 1, 13},
      {"nothing", {}, area, 0, 0},
      {"only what lies in the area", {{10, 2, 20, 12}, {10, 24, 20, 12}}, Box{0, 20, 80, 20}, 1, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grey g = filled(80, 40, 255);
    for (const Box& b : c.marks) paint(g, b, 10);
    const TextLines t = text_lines(g, c.area);
    EXPECT_EQ(t.count, c.count);
    EXPECT_EQ(t.line_height, c.height);
  }
}

TEST(TextImage, EnlargesSmallTextTowardTheModelsSize) {
  struct Case {
    std::uint32_t width, height, line_height, max_side, k;
  };
  const std::vector<Case> cases = {
      {300, 40, 13, 4000, 3},    // a label's line of 13 pixels
      {200, 34, 10, 4000, 4},    // small text
      {100, 30, 6, 4000, 4},     // never more than 4 times
      {500, 60, 40, 4000, 1},    // already large
      {1500, 40, 10, 4000, 2},   // 4 times would pass the largest side
      {300, 200, 0, 4000, 3},    // no line height: by the size
      {1000, 600, 0, 4000, 2},
      {2000, 1000, 0, 4000, 1},
      {0, 0, 13, 4000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " line " << c.line_height);
    EXPECT_EQ(enlargement(c.width, c.height, c.line_height, c.max_side), c.k);
  }
}

TEST(TextImage, EnlargingKeepsLevelsAndSharpEdges) {
  Grey g = filled(6, 4, 255);
  paint(g, Box{3, 0, 3, 4}, 0);  // a vertical edge between columns 2 and 3
  g.px[5] = 128;
  for (std::uint32_t k : {1u, 3u, 4u}) {
    SCOPED_TRACE(k);
    const Grey big = enlarge(g, k);
    ASSERT_EQ(big.width, 6 * k);
    ASSERT_EQ(big.height, 4 * k);
    ASSERT_EQ(big.px.size(), static_cast<std::size_t>(big.width) * big.height);
    // Far from the edge the levels stay as they were.
    EXPECT_EQ(big.at(0, 2 * k), 255);
    EXPECT_EQ(big.at(5 * k + k - 1, 3 * k), 0);
    // The edge stays within about one source pixel: fully light a source
    // pixel left of it, fully dark a source pixel right of it.
    EXPECT_GE(big.at(2 * k - 1, 2 * k), 250);
    EXPECT_LE(big.at(4 * k, 2 * k), 5);
  }
  // An odd factor samples each source pixel's centre exactly.
  const Grey three = enlarge(g, 3);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 6; ++x) EXPECT_EQ(three.at(3 * x + 1, 3 * y + 1), g.at(x, y)) << x << "," << y;
  }
  EXPECT_EQ(enlarge(Grey{}, 3).px.size(), 0u);
}

}  // namespace
}  // namespace qn::desktop_backend::text_image
