// timesync: the program.
#include "buildsettings.h"
#include "ui/qt/program.h"

int main(int argc, char** argv) {
  return RunProgram(argc, argv, [] { return ProgramParts{MakeSystemOsClock(), TimeServiceUrl, {}}; });
}
