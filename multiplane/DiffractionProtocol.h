#pragma once
// The plain-text protocol of one finished multi-plane reconstruction: the
// task as given, every check and measurement of the diagnostics, the
// optimiser's course, one row per plane and the fitted wavefront. It only
// formats; a line break (LF) follows every line, the last included.
#include <string>

#include "DiffractionData.h"
#include "DiffractionTask.h"
#include "RoddierCore.h"

// Raises a plain EOrvoError when the diagnostics' ModeN, ModeM and
// Coefficients differ in length (there would be no sound coefficient list).
std::string DiffractionProtocolText(const TDiffractionTaskData& task, const TDiffractionDiagnostics& diagnostics,
                                    const TWavefrontResult& result, const std::string& version);
