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
  std::string_view GzipETag;  // quoted, the digest's tag marked as the compressed form
  std::string_view Gzip;      // the body gzip-compressed at build time; empty when that is no smaller
};

// The file for a request path without its query; "/" is the page. Nothing for
// any other path: there is no directory behind the set.
const WebAsset* FindWebAsset(std::string_view path);

}  // namespace koru
