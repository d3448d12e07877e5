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
// Of a multi-frame result's statistics: the standard error of the pairs'
// mean RMS (NaN: none) and their warnings (none).
double PendingMultiFrameRmsUncertaintyNm();
std::string PendingMultiFrameStatisticsWarnings();
