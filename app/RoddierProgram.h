#pragma once
// The program body of OrvoRoddier: module start-up and shut-down in
// dependency order, the command-line scan for a start-up set, the
// application object, the main window and the About box, the job switches,
// the event loop and the exit code.
#include <string>
#include <vector>

// The last argument that is not empty, does not begin with "-" and whose
// extension is ".roddierset" in any letter case; empty when none is. The
// path is returned as given.
std::string FindStartupSetPath(const std::vector<std::string>& args);

// Module start-up, each module after those it uses, and shut-down in the
// reverse order. The program calls each once; tests may call them again.
void ProgramModulesInit();
void ProgramModulesDone();

// The process's exit code: 0 unless the job of a batch run sets its end
// state.
void SetProgramExitCode(int code);
int ProgramExitCode();

// The whole run; returns the exit code.
int RunProgram(int argc, char** argv);
