#include "sim_control.h"

#include <dlfcn.h>

namespace qptool {

// libFpgaManager.so is loaded with libquilmarapi.so, in the global scope.
SimControls findSimControls() {
  SimControls controls;
  controls.rigDescriptionHelp =
      reinterpret_cast<qsim_rigDescriptionHelp_fn>(dlsym(RTLD_DEFAULT, "qsim_rigDescriptionHelp"));
  controls.checkRigFile = reinterpret_cast<qsim_checkRigFile_fn>(dlsym(RTLD_DEFAULT, "qsim_checkRigFile"));
  controls.streamContent = reinterpret_cast<qsim_streamContent_fn>(dlsym(RTLD_DEFAULT, "qsim_streamContent"));
  return controls;
}

}  // namespace qptool
