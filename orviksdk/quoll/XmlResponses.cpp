/*
 * Turns S3 and STS XML answers into plain structs and writes the two request bodies the client
 * sends. Each parser goes through parse(), whose libxml2 document is owned by a unique_ptr and
 * freed on scope exit. It then checks the root element's name and reads direct children with child
 * and childText, which give the first match or an empty string. The builders concatenate fixed
 * markup and escape each value with appendEscaped. ParseIsoTimeMs turns the services' timestamps
 * into epoch milliseconds for the list parsers.
 */
#include "orviksdk/quoll/XmlResponses.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "orviksdk/quoll/Etag.h"

namespace ovk::quoll {
namespace {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

Doc parse(const std::string& xml) {
  // An empty body gives a null Doc before libxml2 is called, and callers treat it like any body
  // that cannot be parsed.
  if (xml.empty()) return nullptr;
  // NONET: never fetch anything a document points at; NOBLANKS keeps the
  // tree to the elements we walk.
  return Doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr,
                           nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS |
                                        XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

// Only element nodes can match, so text and comment nodes between elements are passed over.
bool named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// xmlNodeGetContent joins the text of all descendants, so an element with child elements yields
// their text run together. The buffer libxml2 allocates is copied and then freed.
std::string text(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  if (content == nullptr) return "";
  std::string out(reinterpret_cast<char*>(content));
  xmlFree(content);
  return out;
}

// Looks only at direct children and returns the first element with the name; deeper elements with
// the same name are not reached.
const xmlNode* child(const xmlNode* parent, const char* name) {
  for (const xmlNode* n = parent->children; n != nullptr; n = n->next) {
    if (named(n, name)) return n;
  }
  return nullptr;
}

std::string childText(const xmlNode* parent, const char* name) {
  const xmlNode* n = child(parent, name);
  return n != nullptr ? text(n) : "";
}

// A null document and a root with another name both give nullptr, so callers need only one check.
const xmlNode* rootNamed(const Doc& doc, const char* name) {
  if (!doc) return nullptr;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  return root != nullptr && named(root, name) ? root : nullptr;
}

// Escapes the five XML-special characters, plus CR, LF and tab as numeric references, so a value's
// exact bytes survive the receiving parser's line-end handling. For example, "a<b" becomes
// "a&lt;b". All other bytes, non-ASCII included, are copied unchanged.
void appendEscaped(std::string* out, const std::string& value) {
  for (char c : value) {
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      case '\'': *out += "&apos;"; break;
      case '\r': *out += "&#13;"; break;
      case '\n': *out += "&#10;"; break;
      case '\t': *out += "&#9;"; break;
      default: out->push_back(c);
    }
  }
}

}  // namespace

// Accepts either a root <Error> or <ErrorResponse> wrapping an <Error>. With the wrapper,
// RequestId is read from the wrapper, where it sits beside Error. The fields are written even when
// an empty Code makes the result false.
bool ParseError(const std::string& xml, ServiceError* error) {
  Doc doc = parse(xml);
  const xmlNode* root = rootNamed(doc, "Error");
  const xmlNode* wrapper = root == nullptr ? rootNamed(doc, "ErrorResponse") : nullptr;
  if (wrapper != nullptr) root = child(wrapper, "Error");
  if (root == nullptr) return false;
  error->code = childText(root, "Code");
  error->message = childText(root, "Message");
  error->requestId = childText(wrapper != nullptr ? wrapper : root, "RequestId");
  return !error->code.empty();
}

// The root's name is not checked. The first child element of the root that holds a Credentials
// element is taken, so AssumeRoleResult and AssumeRoleWithWebIdentityResult both match without
// being named. The result is true only with both a key id and a secret; the session token and
// expiration may be empty.
bool ParseStsCredentials(const std::string& xml, StsCredentialsXml* out) {
  Doc doc = parse(xml);
  if (!doc) return false;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  // AssumeRoleResponse/AssumeRoleResult/Credentials, and the same under
  // the names of AssumeRoleWithWebIdentity.
  const xmlNode* result = nullptr;
  if (root != nullptr) {
    for (const xmlNode* n = root->children; n != nullptr && result == nullptr; n = n->next) {
      if (n->type == XML_ELEMENT_NODE && child(n, "Credentials") != nullptr) result = n;
    }
  }
  if (result == nullptr) return false;
  const xmlNode* credentials = child(result, "Credentials");
  out->accessKeyId = childText(credentials, "AccessKeyId");
  out->secretKey = childText(credentials, "SecretAccessKey");
  out->sessionToken = childText(credentials, "SessionToken");
  out->expiration = childText(credentials, "Expiration");
  return !out->accessKeyId.empty() && !out->secretKey.empty();
}

bool ParseListObjectsV2(const std::string& xml, ListPage* page) {
  Doc doc = parse(xml);
  const xmlNode* root = rootNamed(doc, "ListBucketResult");
  // Returning here, before the reset below, leaves *page unchanged when the body is not a
  // ListBucketResult.
  if (root == nullptr) return false;
  *page = ListPage();
  for (const xmlNode* n = root->children; n != nullptr; n = n->next) {
    if (named(n, "Contents")) {
      ListedObject object;
      object.key = childText(n, "Key");
      // A missing or non-numeric Size reads as 0 through strtoll, and an unreadable LastModified
      // gives -1.
      object.size = std::strtoll(childText(n, "Size").c_str(), nullptr, 10);
      object.mtimeMs = ParseIsoTimeMs(childText(n, "LastModified"));
      object.etag = UnquoteEtag(childText(n, "ETag"));
      page->objects.push_back(std::move(object));
    } else if (named(n, "CommonPrefixes")) {
      page->commonPrefixes.push_back(childText(n, "Prefix"));
    } else if (named(n, "IsTruncated")) {
      // Only the exact text "true" counts; anything else, including "True", means not truncated.
      page->truncated = text(n) == "true";
    } else if (named(n, "NextContinuationToken")) {
      page->nextContinuationToken = text(n);
    }
  }
  return true;
}

bool ParseListObjectVersions(const std::string& xml, VersionPage* page) {
  Doc doc = parse(xml);
  const xmlNode* root = rootNamed(doc, "ListVersionsResult");
  if (root == nullptr) return false;
  *page = VersionPage();
  for (const xmlNode* n = root->children; n != nullptr; n = n->next) {
    if (named(n, "Version")) {
      ListedVersion version;
      version.key = childText(n, "Key");
      version.versionId = childText(n, "VersionId");
      version.latest = childText(n, "IsLatest") == "true";
      version.size = std::strtoll(childText(n, "Size").c_str(), nullptr, 10);
      version.mtimeMs = ParseIsoTimeMs(childText(n, "LastModified"));
      version.etag = UnquoteEtag(childText(n, "ETag"));
      page->versions.push_back(std::move(version));
    } else if (named(n, "IsTruncated")) {
      page->truncated = text(n) == "true";
    } else if (named(n, "NextKeyMarker")) {
      page->nextKeyMarker = text(n);
    } else if (named(n, "NextVersionIdMarker")) {
      page->nextVersionIdMarker = text(n);
    }
  }
  return true;
}

bool ParseInitiateMultipartUpload(const std::string& xml, std::string* uploadId) {
  Doc doc = parse(xml);
  const xmlNode* root = rootNamed(doc, "InitiateMultipartUploadResult");
  if (root == nullptr) return false;
  *uploadId = childText(root, "UploadId");
  // An UploadId that is missing or empty makes the result false.
  return !uploadId->empty();
}

bool ParseListMultipartUploads(const std::string& xml,
                               std::vector<PendingUpload>* uploads) {
  Doc doc = parse(xml);
  const xmlNode* root = rootNamed(doc, "ListMultipartUploadsResult");
  if (root == nullptr) return false;
  uploads->clear();
  for (const xmlNode* n = root->children; n != nullptr; n = n->next) {
    if (named(n, "Upload")) {
      uploads->push_back({childText(n, "Key"), childText(n, "UploadId"),
                          ParseIsoTimeMs(childText(n, "Initiated"))});
    }
  }
  return true;
}

bool ParseCopyResult(const std::string& xml, std::string* etag) {
  Doc doc = parse(xml);
  const xmlNode* root = rootNamed(doc, "CopyObjectResult");
  if (root == nullptr) root = rootNamed(doc, "CopyPartResult");
  if (root == nullptr) return false;
  *etag = UnquoteEtag(childText(root, "ETag"));
  // Either copy root is accepted, and an empty ETag makes the result false.
  return !etag->empty();
}

bool ParseCompleteMultipartUpload(const std::string& xml, std::string* etag) {
  Doc doc = parse(xml);
  const xmlNode* root = rootNamed(doc, "CompleteMultipartUploadResult");
  if (root == nullptr) return false;
  *etag = UnquoteEtag(childText(root, "ETag"));
  // Unlike a copy, a completion without an ETag still returns true, with *etag empty.
  return true;
}

bool ParseDeleteResult(const std::string& xml,
                       std::vector<DeleteFailure>* failures) {
  Doc doc = parse(xml);
  const xmlNode* root = rootNamed(doc, "DeleteResult");
  if (root == nullptr) return false;
  // The vector is cleared only after the root has matched, so a rejected body leaves it unchanged.
  failures->clear();
  for (const xmlNode* n = root->children; n != nullptr; n = n->next) {
    if (named(n, "Error")) {
      failures->push_back({childText(n, "Key"), childText(n, "Code"),
                           childText(n, "Message")});
    }
  }
  return true;
}

// Quiet mode makes S3 report only the keys that failed, which is all ParseDeleteResult reads. An
// empty key list gives a Delete with no Object elements.
std::string BuildDeleteObjects(const std::vector<std::string>& keys) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>true</Quiet>";
  for (const std::string& key : keys) {
    out += "<Object><Key>";
    appendEscaped(&out, key);
    out += "</Key></Object>";
  }
  out += "</Delete>";
  return out;
}

// Parts are written in the vector's order, not sorted here.
std::string BuildCompleteMultipartUpload(const std::vector<CompletedPart>& parts) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const CompletedPart& part : parts) {
    // The ETag is wrapped in quotes again, since the parsers store it with its quotes stripped.
    out += "<Part><PartNumber>" + std::to_string(part.partNumber) +
           "</PartNumber><ETag>\"";
    appendEscaped(&out, part.etag);
    out += "\"</ETag>";
    // ChecksumCRC32C is written only for parts that carry one.
    if (!part.crc32c.empty()) {
      out += "<ChecksumCRC32C>";
      appendEscaped(&out, part.crc32c);
      out += "</ChecksumCRC32C>";
    }
    out += "</Part>";
  }
  out += "</CompleteMultipartUpload>";
  return out;
}

// Nothing after the seconds or the fraction is read, so a suffix such as "Z" is ignored and timegm
// takes the fields as UTC.
int64_t ParseIsoTimeMs(const std::string& text) {
  std::tm tm{};
  int millis = 0;
  // A failure here, for example on an empty string, gives -1.
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return -1;
  // Keeps the first three fraction digits and pads shorter ones: ".5" gives 500, ".678" gives 678,
  // and ".123456" gives 123.
  if (*rest == '.') {
    ++rest;
    int digits = 0;
    while (*rest >= '0' && *rest <= '9') {
      if (digits < 3) millis = millis * 10 + (*rest - '0');
      ++digits;
      ++rest;
    }
    for (; digits < 3; ++digits) millis *= 10;
  }
  return static_cast<int64_t>(timegm(&tm)) * 1000 + millis;
}

}  // namespace ovk::quoll
