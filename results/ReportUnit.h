#pragma once
// The measurement report of one solved wavefront as an A4 PDF: summary page
// with map and interferogram, MTF and profile page, Zernike table pages and
// provenance pages.
#include <cstdint>
#include <string>
#include <vector>

#include "RoddierCore.h"

// Rewraps every line in place: tabs become two blanks; a line longer than
// Limit breaks at its last blank in the second half of the limit (the blank
// stays at the end) or hard at Limit, and goes on indented by four blanks.
void WrapProvenanceLines(std::vector<std::string>& lines, int limit);

// True when a term of order N with |M| = m is included.
bool IsModeIncluded(const TWavefrontResult& result, int n, int m);
std::int32_t IncludedModeCount(const TWavefrontResult& result);
