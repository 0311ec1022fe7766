// The browser viewer's files (src/tool/viewer/), carried in the binary.
#pragma once

#include <string>
#include <vector>

namespace nebutool {

struct ViewerAsset {
    std::string name;   // file name, without folders
    std::string bytes;
};

const std::vector<ViewerAsset>& ViewerAssets();

}  // namespace nebutool
