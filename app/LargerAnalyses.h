#pragma once
// What the main window reaches of the larger analyses: the multi-frame,
// full-frame and chromatic windows and the multi-plane diffraction solver.
// Each entry answers for itself whether the program holds that analysis;
// one that does not is reported to the user as not available.
#include <string>

enum TLargerAnalysis { laMultiFrame, laFullFrame, laChromatic, laMultiPlane };

// Whether the program holds the analysis.
bool LargerAnalysisAvailable(TLargerAnalysis analysis);
// "Multi-frame analysis", "Full-frame analysis", "Chromatic analysis",
// "Multi-plane diffraction".
std::string LargerAnalysisTitle(TLargerAnalysis analysis);
// The text a user gets for an analysis the program does not hold, e.g.
// "The multi-frame analysis is not available in this version of OrvoRoddier."
std::string LargerAnalysisMissingText(TLargerAnalysis analysis);
