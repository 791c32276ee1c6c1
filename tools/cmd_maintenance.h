// quilmar hstest and quilmar flash: production test of a headstage through
// its test module, and the firmware update of a base station or connect board.
#pragma once

// The commands: argv holds the arguments after the command name.
int cmdHsTest(int argc, char** argv);
int cmdFlash(int argc, char** argv);
