/*
 * Maps an object key to a media type by looking up the extension after its last dot in a sorted
 * table. It falls back to a generic binary type when the key has no extension or the table lacks
 * it.
 */
#include "orviksdk/quoll/ContentTypes.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ovk::quoll {
namespace {

// One table row. Lookups compare the extension byte by byte with strcmp, so it must be stored in
// lower case for the lowered key to match.
struct KnownType {
  const char* extension;  // lower case, without the dot
  const char* type;
};

// Sorted by extension, for the binary search below.
constexpr KnownType kTypes[] = {
    {"avro", "application/avro"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonl", "application/jsonl"},
    {"md", "text/markdown"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"ndjson", "application/x-ndjson"},
    {"npy", "application/octet-stream"},
    {"parquet", "application/vnd.apache.parquet"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"tsv", "text/tab-separated-values"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webp", "image/webp"},
    {"xml", "application/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
    {"zst", "application/zstd"},
};

constexpr char kDefaultType[] = "application/octet-stream";

}  // namespace

std::string GuessContentType(const std::string& key) {
  const size_t slash = key.rfind('/');
  const size_t dot = key.rfind('.');
  // A dot counts only when it follows the last slash: "logs.v2/README" has its dot in a directory
  // name and gets the default.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return kDefaultType;
  }
  // Only the last extension is taken, so "a.tar.gz" is looked up as "gz". A key ending in a dot
  // yields an empty extension, which no row equals.
  std::string extension = key.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const KnownType* end = std::end(kTypes);
  // lower_bound needs the rows ordered as strcmp orders them; a row added out of order can make a
  // listed extension miss.
  const KnownType* found = std::lower_bound(
      std::begin(kTypes), end, extension,
      [](const KnownType& known, const std::string& wanted) {
        return std::strcmp(known.extension, wanted.c_str()) < 0;
      });
  return found != end && extension == found->extension ? found->type : kDefaultType;
}

}  // namespace ovk::quoll
