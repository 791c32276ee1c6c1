// The simulated rig's controls as the tool reaches them: looked up in the
// process at run time, absent when the vendor's FpgaManager is in place.
#pragma once

#include "qsim_control.h"

namespace qptool {

struct SimControls {
  qsim_rigDescriptionHelp_fn rigDescriptionHelp = nullptr;
  qsim_checkRigFile_fn checkRigFile = nullptr;
  qsim_streamContent_fn streamContent = nullptr;
  bool present() const { return rigDescriptionHelp != nullptr && checkRigFile != nullptr; }
};

SimControls findSimControls();

}  // namespace qptool
