#pragma once
// Text builders of the multi-frame analysis: the protocol, the option list,
// the one-line summary and the pairing preview. Pure functions of their
// inputs (the option list and the preview also read the process's solver
// and GPU settings); numbers always with "." whatever the locale, lines
// separated by line feeds.
#include <cstdint>
#include <string>

#include "MultiFrameUnit.h"

// "n/a" when Value is not finite, else fixed notation with Decimals decimals.
std::string FixedOrNA(double value, std::int32_t decimals);

// One line "  Key = value" per option, in a fixed order; the seven "DM."
// lines only for the DM road. No line break at the end.
std::string MultiFrameOptionsText(const TMultiFrameOptions& options);

// The summary line of an analysis.
std::string MultiFrameStatisticsText(const TMultiFrameStatistics& statistics);

// The pairs the analysis would form from Frames, without solving anything.
// No line break at the end. Errors of the pairing step leave the function.
std::string PairingPreviewText(const TRoddierFrameArray& frames, const TRoddierInstrument& instrument,
                               const TMultiFrameOptions& options, double obstruction);

// Text for a fixed-width display: every block of consecutive lines that hold
// tabs becomes columns of blanks, each column as wide as its widest cell
// plus two, so that a header lines up with its rows whatever the length of
// a cell (a tab stop every 8 characters does not). Trailing blanks of the
// lines are removed; lines without a tab stay as they are.
std::string TabTablesAligned(const std::string& text);

// "MULTIFRAME PROTOCOL": inputs, combined result with its uncertainties,
// pair statistics, repeatability, residual detail, defocus groups with the
// drift test and the coefficient table. Every line ends with a line feed.
std::string MultiFrameProtocolText(const TMultiFrameStatistics& statistics);
