// quilmar config: a probe's configuration as the library uploads it.
#pragma once

// The command: argv holds the arguments after "config".
int cmdConfig(int argc, char** argv);
