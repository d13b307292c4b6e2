// The behaviour every backend keeps for object metadata, media types and
// versions: stores that keep them round-trip them through the C interface,
// the others refuse each call with OVK_ERR_NOT_SUPPORTED and leave the
// file alone; the names and values are checked the same way everywhere.
#include <string>
#include <vector>

#include "tests/native/sdk/StoreConformance.h"

namespace ovktest {
namespace {

// ovk_setMetadata with (name, value) pairs; a null value removes the name.
Outcome SetMetadata(TestStore& store, const std::string& path,
                    const std::vector<std::pair<const char*, const char*>>& changes,
                    const char* contentType = nullptr) {
  // The names and values go in as parallel arrays. A null value is passed through as is, so it
  // removes that name.
  std::vector<const char*> names;
  std::vector<const char*> values;
  for (const auto& [name, value] : changes) {
    names.push_back(name);
    values.push_back(value);
  }
  // ctx() with no stream gives a context for store-level calls.
  ovk_handle_ctx_t* ctx = store.ctx();
  ovk_setMetadata(ctx, path.c_str(), names.data(), values.data(),
                  static_cast<int32_t>(names.size()), contentType, nullptr);
  return Take(ctx);
}

// The status of `path` (of its version `versionId` when not empty): its
// media type, version id and metadata, "name=value" each.
struct ObjectStatus {
  std::string contentType;
  std::string versionId;
  std::vector<std::string> metadata;
};

// Null becomes "", so a missing media type, version id or metadata field compares as empty.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

Outcome StatusOf(TestStore& store, const std::string& path, ObjectStatus* out,
                 const std::string& versionId = "") {
  // Options are created only when a version is asked for. Otherwise the status call gets null
  // options.
  ovk_options_t* options = nullptr;
  if (!versionId.empty()) {
    options = ovk_createOptions();
    ovk_setOption(options, "fs.object.versionId", versionId.c_str());
  }
  ovk_handle_ctx_t* ctx = store.ctx();
  ovk_file_status_t* status = ovk_getFileStatus(ctx, path.c_str(), options);
  ovk_freeOptions(options);
  Outcome outcome = Take(ctx);
  // *out is replaced only when a status came back. On failure it keeps whatever the caller had.
  if (status != nullptr) {
    *out = ObjectStatus();
    out->contentType = Text(ovk_getFileStatusContentType(status));
    out->versionId = Text(ovk_getFileStatusVersionId(status));
    for (int32_t i = 0; i < ovk_getFileStatusMetadataCount(status); ++i) {
      out->metadata.push_back(Text(ovk_getFileStatusMetadataName(status, i)) + "=" +
                              Text(ovk_getFileStatusMetadataValue(status, i)));
    }
    ovk_freeFileStatus(status);
  }
  return outcome;
}

// Opens `path` for writing with the call option fs.object.contentType.
Outcome WriteTyped(TestStore& store, const std::string& path, const std::string& data,
                   const char* contentType) {
  ovk_options_t* options = ovk_createOptions();
  ovk_setOption(options, "fs.object.contentType", contentType);
  ovk_handle_ctx_t* ctx = store.ctx();
  ovk_io_context_t* stream = ovk_open(ctx, path.c_str(), OVK_OPEN_WRITE, 0666, options);
  ovk_freeOptions(options);
  Outcome opened = Take(ctx);
  // A refusal at open is returned as is. Otherwise close is still attempted after a failed write,
  // and the write's error wins.
  if (stream == nullptr) return opened;
  Outcome written = store.write(stream, data);
  Outcome closed = store.close(stream);
  ovk_freeIOContext(stream);
  return written.ok() ? closed : written;
}

Outcome ListVersions(TestStore& store, const std::string& path, std::vector<bool>* latest) {
  ovk_handle_ctx_t* ctx = store.ctx();
  ovk_list_dir_result_t* list = ovk_listVersions(ctx, path.c_str(), nullptr);
  Outcome outcome = Take(ctx);
  // The result is one flag per version, in listed order, each telling whether that version is the
  // latest.
  latest->clear();
  for (int64_t i = 0; i < ovk_getListDirResultSize(list); ++i) {
    latest->push_back(ovk_getFileStatusIsLatest(ovk_getListDirFileStatus(list, i)));
  }
  ovk_freeListDirResult(list);
  return outcome;
}

}  // namespace

TEST_P(StoreConformance, MetadataNamesAndValuesAreCheckedBeforeAnyStoreSeesThem) {
  ASSERT_TRUE(store().writeFile("/f", "x").ok());
  const struct {
    const char* name;
    const char* value;
    const char* words;
  } refused[] = {
      {"", "v", "metadata name"},
      {"with space", "v", "with space"},
      {"colon:", "v", "colon:"},
      {"ok", "line\r\nInjected: 1", "printable ASCII"},
      {"ok", " padded", "printable ASCII"},
      {"ok", "caf\xC3\xA9", "printable ASCII"},
  };
  for (const auto& c : refused) {
    // Each bad name or value is refused on every backend, before the metadata capability matters,
    // with words in the message that point at the fault.
    Outcome outcome = SetMetadata(store(), "/f", {{c.name, c.value}});
    EXPECT_EQ(outcome.code, OVK_ERR_INVALID_ARGUMENT) << c.name << " " << outcome;
    EXPECT_NE(outcome.message.find(c.words), std::string::npos) << outcome;
  }
  // A media type with a line break is refused like a header value, as is metadata on the root or a
  // version list of it.
  EXPECT_EQ(SetMetadata(store(), "/f", {}, "text/plain\n").code, OVK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(SetMetadata(store(), "/", {{"a", "1"}}).code, OVK_ERR_INVALID_ARGUMENT);
  std::vector<bool> latest;
  EXPECT_EQ(ListVersions(store(), "/", &latest).code, OVK_ERR_INVALID_ARGUMENT);
}

TEST_P(StoreConformance, MetadataMediaTypesAndVersionsAreKeptOrRefused) {
  ASSERT_TRUE(store().writeFile("/f.json", "{}").ok());
  ObjectStatus status;
  std::vector<bool> latest;
  // For stores without object metadata, each call is refused as not supported. The plain status of
  // /f.json still reads with an empty media type and no metadata.
  if (!GetParam().objectMetadata) {
    EXPECT_EQ(SetMetadata(store(), "/f.json", {{"a", "1"}}).code, OVK_ERR_NOT_SUPPORTED);
    EXPECT_EQ(WriteTyped(store(), "/g", "x", "text/plain").code, OVK_ERR_NOT_SUPPORTED);
    EXPECT_EQ(StatusOf(store(), "/f.json", &status, "v1").code, OVK_ERR_NOT_SUPPORTED);
    EXPECT_EQ(ListVersions(store(), "/f.json", &latest).code, OVK_ERR_NOT_SUPPORTED);
    bool found = true;
    ASSERT_TRUE(store().exists("/g", &found).ok());
    EXPECT_FALSE(found) << "a refused writer leaves nothing behind";
    ASSERT_TRUE(StatusOf(store(), "/f.json", &status).ok());
    EXPECT_EQ(status.contentType, "");
    EXPECT_TRUE(status.metadata.empty());
    return;
  }
  ASSERT_TRUE(StatusOf(store(), "/f.json", &status).ok());
  // No media type was given, so the store derives "application/json" from the ".json" extension.
  EXPECT_EQ(status.contentType, "application/json") << "guessed from the name";
  EXPECT_TRUE(status.metadata.empty()) << "the store's own names never show";
  ASSERT_TRUE(WriteTyped(store(), "/g.json", "x", "text/x-given").ok());
  ASSERT_TRUE(StatusOf(store(), "/g.json", &status).ok());
  EXPECT_EQ(status.contentType, "text/x-given");

  ASSERT_TRUE(SetMetadata(store(), "/f.json", {{"B", "2"}, {"a", "1"}}).ok());
  // Removing "b" also removed "B", so names match without regard to case. The media type changes
  // in the same call.
  ASSERT_TRUE(SetMetadata(store(), "/f.json", {{"b", nullptr}}, "text/plain").ok());
  ASSERT_TRUE(StatusOf(store(), "/f.json", &status).ok());
  EXPECT_EQ(status.metadata, std::vector<std::string>{"a=1"});
  EXPECT_EQ(status.contentType, "text/plain");
  std::string content;
  // Changing metadata leaves the file's bytes as they were.
  ASSERT_TRUE(store().readFile("/f.json", &content).ok());
  EXPECT_EQ(content, "{}");
  // These names are refused for user metadata on stores that keep it.
  for (const char* reserved : {"perm", "owner", "group", "writer"}) {
    EXPECT_EQ(SetMetadata(store(), "/f.json", {{reserved, "x"}}).code,
              OVK_ERR_INVALID_ARGUMENT)
        << reserved;
  }
  EXPECT_EQ(SetMetadata(store(), "/missing", {{"a", "1"}}).code, OVK_ERR_NOT_FOUND);
  ASSERT_TRUE(store().mkdir("/d").ok());
  // A directory takes no metadata and is reported as already existing rather than missing.
  EXPECT_EQ(SetMetadata(store(), "/d", {{"a", "1"}}).code, OVK_ERR_ALREADY_EXISTS);

  // An unversioned bucket keeps one version of each object, "null".
  ASSERT_TRUE(ListVersions(store(), "/f.json", &latest).ok());
  // The store lists exactly one version of /f.json, and it is the latest.
  EXPECT_EQ(latest, std::vector<bool>{true});
  EXPECT_EQ(ListVersions(store(), "/missing", &latest).code, OVK_ERR_NOT_FOUND);
  // Asking for a version id the file does not have is not found, not ignored.
  EXPECT_EQ(StatusOf(store(), "/f.json", &status, "no-such-version").code, OVK_ERR_NOT_FOUND);
}

}  // namespace ovktest
