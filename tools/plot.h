// Pictures of a recording, drawn by the Python package (python3 -m quilmar plot).
#pragma once

#include <string>

namespace qptool {

// Draws the recording into the picture file; the interpreter's exit status
// (0 when drawn), or -1 with *error set when it could not be started.
int drawRecording(const std::string& recording, const std::string& picture, std::string* error);

}  // namespace qptool
