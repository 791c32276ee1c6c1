// quilmar export FILE --out DIR: a recording as flat binaries per probe and band.
#pragma once

// The command: argv holds the arguments after "export".
int cmdExport(int argc, char** argv);
