#pragma once
// Getting a screen image ready for the recogniser, which was trained on
// dark print on a light page with an x-height of some twenty pixels or more:
// grey levels, light text on a dark background (dark themes, selected text)
// turned dark on light, the area of one element kept clean of its
// neighbours, how many lines of text an area holds and how tall they are,
// and small text enlarged with a smooth filter.
#include <cstdint>
#include <optional>
#include <vector>

#include "desktop_backend/common.hpp"

namespace qn::desktop_backend::text_image {

// One byte a pixel, rows top to bottom.
struct Grey {
  std::vector<std::uint8_t> px;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t at(std::uint32_t x, std::uint32_t y) const { return px[static_cast<std::size_t>(y) * width + x]; }
};

Grey to_grey(const Pixels& image);

// The background level under every pixel: the grey of the field it lies
// on, so a glyph's pixels take the colour of the field they are drawn on,
// whether it is a window, an entry, a dark row or a selection. A field is
// an area of flat pixels (each one's 3x3 neighbourhood varies by a few
// levels at most) that is wide (it holds a flat 5x5 square and some area),
// long (a selection's thin strip below its text) or a piece near a field of
// its level; the flat inside of a bold glyph's stroke is none of these, so
// the glyph stays ink. A pixel off the fields that lies in the box of a
// field (reaching one pixel past its flat inside, to its edge) takes the
// level of the smallest such box: fields are mostly rectangles, and a glyph
// touching a selection's edge is on the selection. One in no box takes the
// level of the nearest field pixel, but the edge between two fields
// belongs to them (a pixel at a field's level next to that field's pixels,
// passed on along the edge), and so does a pixel blended from a glyph and
// the field beside it.
// An image without any field has its most common level everywhere.
std::vector<std::uint8_t> background_levels(const Grey& g);

// Dark text on a light background everywhere: the pixels on a dark
// background (level below the middle) are inverted. Answers whether any
// pixel was.
bool normalise_polarity(Grey& g);

// Marks that are no text, in an image of dark ink on white: the frame of
// an entry, a button, a spin button or a switch (a mark at least 24 pixels
// both ways whose ink fills less than a quarter of its box), a rule (a
// line at most 3 pixels thin, 28 long upright or 40 across), an arrow (a
// solid triangle such as a combobox's, up to 24 pixels) and anything
// taller than the tallest glyph of a UI (36 pixels: large icons, pictures)
// are made white. A mark is a group of touching pixels at least a little
// darker than white. Answers how many marks went.
std::size_t erase_frames(Grey& g);

// Every mark at full contrast, in an image of dark ink on white: greyed
// (insensitive) text, drawn in a colour close to its field's, comes out as
// dark as the other text, which the recogniser reads far better. Each mark
// (as above) is darkened by the factor that makes its darkest pixel black;
// faint marks (at most a quarter of the way to black: shadows, gradients)
// and specks (fewer than 12 pixels: the corners of a selection) stay as
// they are, but for a speck within 4 pixels of a mark of greyed text (the
// dot of its i), which is darkened as much as that mark.
void stretch_contrast(Grey& g);

// Everything outside `keep` (clipped to the image) takes the level `fill`.
void blank_outside(Grey& g, Box keep, std::uint8_t fill);

// The text cursor of a focused entry, a thin upright bar as tall as the
// line's ascent and descent together, is read as "(", "|" or ":". In an
// area of dark text on white holding one line: a run of at most two columns
// of ink from the top of the line's ink to its bottom is made white when it
// reaches higher than every other mark and at least two rows below the
// baseline (the row most glyphs end on), which the stem of an l, a d or an
// L never does. A lone bar counts as a cursor (an empty focused entry); a
// line whose only mark is "l", "I" or "|" loses it. Answers whether a
// cursor was erased.
bool erase_cursor(Grey& g, Box area);

// The lines of text inside `area` of an image with dark text on a light
// background: bands of rows holding ink (levels well below the area's
// background), looked for a few pixels in from the area's sides so the
// frame of an entry or a button is no ink; bands a row or two apart are one
// (the dot of an i), bands of one or two rows (a frame's top or bottom
// edge) are none. `line_height` is the tallest band.
struct TextLines {
  std::uint32_t count = 0;
  std::uint32_t line_height = 0;
};
TextLines text_lines(const Grey& g, Box area);

// The factor by which to enlarge an image before recognition: with a known
// line height, toward lines of about 40 pixels (at most 4 times); without
// one, by the image's size alone (3 times up to 400 pixels, 2 times up to
// 1200, else 1). Never so much that the larger side passes `max_side`.
std::uint32_t enlargement(std::uint32_t width, std::uint32_t height, std::uint32_t line_height, std::uint32_t max_side);

// The image enlarged `k` times with a cubic (Catmull-Rom) filter, which
// keeps the strokes' edges sharp where a bilinear one blurs them.
Grey enlarge(const Grey& g, std::uint32_t k);

}  // namespace qn::desktop_backend::text_image
