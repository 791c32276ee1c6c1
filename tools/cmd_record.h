// quilmar record: a recording of one base station's stream.
#pragma once

// The command: argv holds the arguments after "record".
int cmdRecord(int argc, char** argv);
