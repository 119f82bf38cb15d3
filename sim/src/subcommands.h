#pragma once

namespace zmxsim {

// Each takes the arguments after its subcommand name and returns the process exit status.
int CmdCreate(int argc, char **argv);
int CmdRun(int argc, char **argv);
int CmdCheckPatch(int argc, char **argv);
int CmdTry(int argc, char **argv);
int CmdBootCheck(int argc, char **argv);
int CmdCutStates(int argc, char **argv);
// `zmxsim fixture list|make`: the machines as users have them (fixtures.h).
int CmdFixture(int argc, char **argv);

}  // namespace zmxsim
