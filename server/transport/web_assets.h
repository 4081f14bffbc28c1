// The web client's files, built into the program: the only files the web
// listener serves.
#pragma once

#include <string_view>

namespace koru {

struct WebAsset {
  std::string_view Path;  // "/app.js"
  std::string_view ContentType;
  std::string_view ETag;  // quoted, from the file's digest
  std::string_view Body;
};

// The file for a request path without its query; "/" is the page. Nothing for
// any other path: there is no directory behind the set.
const WebAsset* FindWebAsset(std::string_view path);

}  // namespace koru
