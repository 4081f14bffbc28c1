# Writes a C++ source holding the web client's files, so that the server
# serves exactly this set and nothing from the disk. Text files are also held
# gzip-compressed (made here, at build time), for browsers that accept it.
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
  # The compressed form, when it is smaller. The gzip header keeps neither
  # the time nor the file's name, so that the same files give the same program.
  set(gzipArray "std::string_view()")
  if(NOT name MATCHES "\\.png$")
    get_filename_component(packedDir "${OUT}" DIRECTORY)
    set(packed "${packedDir}/embed_web_${index}.gz")
    file(ARCHIVE_CREATE OUTPUT "${packed}" PATHS "${SOURCE_DIR}/${name}" FORMAT raw COMPRESSION GZip
         COMPRESSION_LEVEL 9)
    file(READ "${packed}" gzHex HEX)
    file(REMOVE "${packed}")
    # Header: 1f 8b 08 flags, time (4), extra flags, system; with FNAME (08) a
    # name ended by a zero byte follows.
    string(SUBSTRING "${gzHex}" 6 2 flags)
    string(SUBSTRING "${gzHex}" 16 4 tail)
    set(bodyAt 20)
    if(flags STREQUAL "08")
      set(at 20)
      while(TRUE)
        string(SUBSTRING "${gzHex}" ${at} 2 byte)
        math(EXPR at "${at} + 2")
        if(byte STREQUAL "00" OR byte STREQUAL "")
          break()
        endif()
      endwhile()
      set(bodyAt ${at})
    elseif(NOT flags STREQUAL "00")
      message(FATAL_ERROR "Unexpected gzip header flags ${flags} for ${name}")
    endif()
    string(SUBSTRING "${gzHex}" ${bodyAt} -1 gzBody)
    set(gzHex "1f8b080000000000${tail}${gzBody}")
    string(LENGTH "${gzHex}" gzHexLength)
    math(EXPR gzSize "${gzHexLength} / 2")
    if(gzSize LESS size)
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," gzBytes "${gzHex}")
      string(APPEND arrays "const char kPacked${index}[] = {${gzBytes}};\n")
      set(gzipArray "std::string_view(kPacked${index}, ${gzSize})")
    endif()
  endif()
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
  string(APPEND entries "    {\"/${name}\", \"${type}\", \"\\\"${etag}\\\"\", std::string_view(kFile${index}, ${size}),\n"
                        "     \"\\\"${etag}-gzip\\\"\", ${gzipArray}},\n")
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
