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

struct TRoddierInstrument;
struct TRoddierCalibration;

// Writes the report to FileName (replacing an existing file) or raises
// EOrvoError with a plain message; nothing is written before the whole
// document exists. Filtered: the figures use the selected map; MapLabel,
// when not empty, replaces the mode text.
void GenerateRoddierPdf(const std::string& fileName, const std::string& title, const std::string& intraFile,
                        const std::string& extraFile, const TRoddierInstrument& instrument,
                        const TRoddierCalibration& calibration, const TWavefrontResult& result, bool filtered,
                        const std::string& provenance, const std::string& mapLabel);
