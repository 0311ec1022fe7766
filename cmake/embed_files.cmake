# Writes OUTPUT, a C++ source defining nebutool::ViewerAssets(): the bytes of
# every file in FOLDER under its name, so that the nebu binary carries the
# viewer. Run with cmake -P at build time, whenever a file of FOLDER changes.
file(GLOB files RELATIVE ${FOLDER} ${FOLDER}/*)
list(SORT files)
set(arrays "")
set(entries "")
set(index 0)
foreach(name ${files})
  file(READ ${FOLDER}/${name} hex HEX)
  file(SIZE ${FOLDER}/${name} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps the array of an empty file valid.
  string(APPEND arrays "const unsigned char kAsset${index}[] = {${bytes}0};\n")
  string(APPEND entries "        {\"${name}\", std::string(reinterpret_cast<const char*>(kAsset${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.new "// Generated from ${FOLDER} by cmake/embed_files.cmake.
#include \"viewer_assets.h\"

namespace nebutool {
namespace {
${arrays}}  // namespace

const std::vector<ViewerAsset>& ViewerAssets() {
    static const std::vector<ViewerAsset> assets = {
${entries}    };
    return assets;
}

}  // namespace nebutool
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
