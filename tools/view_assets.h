// The files of the live view's page (tools/view/), built into the tool.
#pragma once

#include <span>

namespace qptool {

struct ViewAsset {
  const char* path;  // as requested: "/index.html"
  const char* type;  // the Content-Type it is served with
  std::span<const unsigned char> bytes;
};

std::span<const ViewAsset> viewAssets();

}  // namespace qptool
