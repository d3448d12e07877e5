#pragma once
// Seams of the main window: what it calls of modules that are not part of
// the program yet, each with a neutral default. The module that brings the
// real code replaces its seam here (and the window's pending commands in
// MainPending.cpp).
#include <QString>
#include <QStringList>

#include <string>

#include "RoddierAdvancedOptions.h"
#include "RoddierCalibration.h"
#include "RoddierCore.h"

class TMainForm;

// Mean absolute defocus of a multi-frame result: none (0).
double PendingMultiFrameMeanDefocusMm();
// The task of a stored multi-plane result saved to the given file for a set
// file; returns the file written, or empty when there is none (the opened
// set's task is used then).
std::string PendingSaveMultiPlaneTask(const std::string& fileName);
// The multi-plane run of a job on the set's task file: nothing.
void PendingRunMultiPlane(TMainForm* form, const QString& taskFile);
// Of a multi-frame result's statistics: the standard error of the pairs'
// mean RMS (NaN: none) and their warnings (none).
double PendingMultiFrameRmsUncertaintyNm();
std::string PendingMultiFrameStatisticsWarnings();
// The warnings of a multi-plane result's diagnostics: none.
std::string PendingMultiPlaneWarnings();
