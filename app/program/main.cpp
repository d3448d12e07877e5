// OrvoRoddier: wavefront measurement by the Roddier method.
#include "RoddierProgram.h"

int main(int argc, char** argv) { return RunProgram(argc, argv); }
