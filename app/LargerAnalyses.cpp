/*
 * Turns an analysis identifier into user-visible text by plain switches: one wording for titles,
 * another for use inside the "not available" sentence.
 */
#include "LargerAnalyses.h"

// The program holds all four.
bool LargerAnalysisAvailable(TLargerAnalysis) { return true; }

std::string LargerAnalysisTitle(TLargerAnalysis analysis) {
  switch (analysis) {
    case laMultiFrame: return "Multi-frame analysis";
    case laFullFrame: return "Full-frame analysis";
    case laChromatic: return "Chromatic analysis";
    case laMultiPlane: return "Multi-plane diffraction";
  }
  // Reached for a value outside the four enumerators, so a bad cast still gets a printable title.
  return "Analysis";
}

std::string LargerAnalysisMissingText(TLargerAnalysis analysis) {
  std::string name;
  switch (analysis) {
    case laMultiFrame: name = "multi-frame analysis"; break;
    case laFullFrame: name = "full-frame analysis"; break;
    case laChromatic: name = "chromatic analysis"; break;
    case laMultiPlane: name = "multi-plane diffraction solver"; break;
  }
  return "The " + name + " is not available in this version of OrvoRoddier.";
}
