# Writes a C++ source holding the web client's files, so that the server
# serves exactly this set and nothing from the disk.
#   cmake -DSOURCE_DIR=<web folder> -DFILES=<a,b,...> -DOUT=<file.cpp> -P embed_web.cmake
string(REPLACE "," ";" FILES "${FILES}")
set(entries "")
set(arrays "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${SOURCE_DIR}/${name}" hex HEX)
  file(SHA256 "${SOURCE_DIR}/${name}" digest)
  string(SUBSTRING "${digest}" 0 20 etag)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "const char kFile${index}[] = {${bytes}};\n")
  get_filename_component(ext "${name}" LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "No content type for ${name}")
  endif()
  string(APPEND entries "    {\"/${name}\", \"${type}\", \"\\\"${etag}\\\"\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Made by embed_web.cmake from the web client's files; do not edit.
#include \"web_assets.h\"

#include <array>

namespace koru {
namespace {
${arrays}
const std::array<WebAsset, ${index}> kAssets{{
${entries}}};
}  // namespace

const WebAsset* FindWebAsset(std::string_view path) {
  if (path == \"/\") path = \"/index.html\";
  for (const WebAsset& asset : kAssets)
    if (asset.Path == path) return &asset;
  return nullptr;
}

}  // namespace koru
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
