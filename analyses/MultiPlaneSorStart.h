#pragma once
// The multi-plane fit's start from the classic analysis of one INTRA/EXTRA
// pair of its planes: the most symmetric usable pair runs through the
// multi-frame engine on the SOR road and its Zernike terms become the fit's
// start coefficients.
//
// The core fit reaches it through its replaceable StartFromSorPair
// (DiffractionSolver.h), since the engine lies above the multi-plane folder;
// InstallMultiPlaneSorStart puts it there. It runs on the caller's thread
// (the multi-plane worker) and keeps no state.
#include <cstdint>
#include <string>

#include "DiffractionData.h"

// The pair of the start among the fit planes (indices into Planes): the
// ordered pair (INTRA before focus, EXTRA behind it) of equal pitch and
// wavelength whose positions are the most symmetric about the focus; on a
// tie the first found. False when no pair qualifies.
bool ChooseSorStartPair(const TMeasurementPlaneArray& planes, const TIntArray& fitPlanes, const TPupilModel& pupil,
                        std::int32_t& intraPlane, std::int32_t& extraPlane, double& asymmetry);

// The start itself, with the signature of TSorStartFunction: true with Coefs
// (one per mode of ModeN / ModeM, modes the SOR result lacks at 0) and the
// description in Text; false with Coefs all 0 and the reason in Text. Errors
// of the engine become "SOR start failed: " + their message; only exceptions
// outside std::exception pass.
bool MultiFrameSorStart(const TMeasurementPlaneArray& planes, const TIntArray& fitPlanes, const TPupilModel& pupil,
                        std::int32_t order, const TIntArray& modeN, const TIntArray& modeM, TDoubleVector& coefs,
                        std::string& text);

// Makes MultiFrameSorStart the core fit's SOR start. Called once at program
// start-up before any fit, and by tests.
void InstallMultiPlaneSorStart();
