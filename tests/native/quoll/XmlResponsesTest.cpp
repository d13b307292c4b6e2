// Parsing the service's documents and building ours, including keys that
// need escaping and documents that are not what they claim.
#include <gtest/gtest.h>

#include "orviksdk/quoll/XmlResponses.h"

namespace ovk::quoll {
namespace {

TEST(XmlResponses, ParsesListObjectsV2Page) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>bkt</Name><Prefix>d/</Prefix><KeyCount>3</KeyCount>
  <IsTruncated>true</IsTruncated>
  <NextContinuationToken>tok/en==</NextContinuationToken>
  <Contents><Key>d/a &amp; b</Key><LastModified>2024-01-02T03:04:05.678Z</LastModified>
    <ETag>"x"</ETag><Size>12</Size></Contents>
  <Contents><Key>d/&#233;t&#233;</Key><LastModified>2024-01-02T03:04:05Z</LastModified>
    <ETag>&quot;0a1b-2&quot;</ETag><Size>0</Size></Contents>
  <CommonPrefixes><Prefix>d/sub/</Prefix></CommonPrefixes>
</ListBucketResult>)";
  ListPage page;
  ASSERT_TRUE(ParseListObjectsV2(xml, &page));
  ASSERT_EQ(page.objects.size(), 2u);
  EXPECT_EQ(page.objects[0].key, "d/a & b");
  EXPECT_EQ(page.objects[0].size, 12);
  EXPECT_EQ(page.objects[0].mtimeMs, 1704164645678);
  EXPECT_EQ(page.objects[0].etag, "x");
  EXPECT_EQ(page.objects[1].key, "d/\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(page.objects[1].mtimeMs, 1704164645000);
  EXPECT_EQ(page.objects[1].etag, "0a1b-2") << "a multipart tag, quotes escaped in XML";
  ASSERT_EQ(page.commonPrefixes.size(), 1u);
  EXPECT_EQ(page.commonPrefixes[0], "d/sub/");
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.nextContinuationToken, "tok/en==");
}

TEST(XmlResponses, ParsesErrorDocument) {
  ServiceError error;
  ASSERT_TRUE(ParseError(
      "<Error><Code>NoSuchKey</Code><Message>The specified key does not "
      "exist.</Message><RequestId>tx0001</RequestId></Error>",
      &error));
  EXPECT_EQ(error.code, "NoSuchKey");
  EXPECT_EQ(error.message, "The specified key does not exist.");
  EXPECT_EQ(error.requestId, "tx0001");
}

TEST(XmlResponses, RejectsWhatIsNotTheExpectedDocument) {
  ListPage page;
  std::string uploadId;
  std::string etag;
  ServiceError error;
  const std::string errorDoc = "<Error><Code>InternalError</Code></Error>";
  EXPECT_FALSE(ParseListObjectsV2("", &page));
  EXPECT_FALSE(ParseListObjectsV2("<ListBucketResult>", &page));
  EXPECT_FALSE(ParseListObjectsV2(errorDoc, &page));
  EXPECT_FALSE(ParseInitiateMultipartUpload(errorDoc, &uploadId));
  // A completion answered with 200 and an error body must not pass as done.
  EXPECT_FALSE(ParseCompleteMultipartUpload(errorDoc, &etag));
  EXPECT_FALSE(ParseCopyResult(errorDoc, &etag));
  EXPECT_FALSE(ParseError("not xml at all", &error));
  // Answers cut off on the way: none may pass as the document it began.
  const std::string cut[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Result><Trunc",
      "<CopyObjectResult><ETag>\"e1\"</ETag>",
      "<CompleteMultipartUploadResult><ETag>\"e2-3\"</ETag>",
      "<InitiateMultipartUploadResult><UploadId>2~abc</UploadId>",
  };
  for (const std::string& xml : cut) {
    EXPECT_FALSE(ParseCopyResult(xml, &etag)) << xml;
    EXPECT_FALSE(ParseCompleteMultipartUpload(xml, &etag)) << xml;
    EXPECT_FALSE(ParseInitiateMultipartUpload(xml, &uploadId)) << xml;
  }
}

TEST(XmlResponses, ParsesMultipartUploadListing) {
  std::vector<PendingUpload> uploads;
  ASSERT_TRUE(ParseListMultipartUploads(
      "<ListMultipartUploadsResult><Bucket>b</Bucket><Prefix>k</Prefix>"
      "<Upload><Key>k</Key><UploadId>2~a</UploadId>"
      "<Initiated>2024-01-02T03:04:05.678Z</Initiated></Upload>"
      "<Upload><Key>k2</Key><UploadId>2~b</UploadId>"
      "<Initiated>2024-01-02T03:04:06.000Z</Initiated></Upload>"
      "</ListMultipartUploadsResult>",
      &uploads));
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].key, "k");
  EXPECT_EQ(uploads[0].uploadId, "2~a");
  EXPECT_EQ(uploads[0].initiatedMs, 1704164645678);
  EXPECT_EQ(uploads[1].key, "k2");
  EXPECT_FALSE(ParseListMultipartUploads("<ListMultipartUploadsResult>", &uploads));
}

TEST(XmlResponses, ParsesVersionListingWithoutDeleteMarkers) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListVersionsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>bkt</Name><Prefix>d/f</Prefix>
  <IsTruncated>true</IsTruncated>
  <NextKeyMarker>d/f</NextKeyMarker><NextVersionIdMarker>v/1+</NextVersionIdMarker>
  <DeleteMarker><Key>d/f</Key><VersionId>dm</VersionId><IsLatest>true</IsLatest>
    <LastModified>2024-01-02T03:04:07.000Z</LastModified></DeleteMarker>
  <Version><Key>d/f</Key><VersionId>v2</VersionId><IsLatest>false</IsLatest>
    <LastModified>2024-01-02T03:04:06.000Z</LastModified><ETag>"e2"</ETag><Size>7</Size></Version>
  <Version><Key>d/f</Key><VersionId>null</VersionId><IsLatest>false</IsLatest>
    <LastModified>2024-01-02T03:04:05.678Z</LastModified><ETag>"e1"</ETag><Size>3</Size></Version>
</ListVersionsResult>)";
  VersionPage page;
  ASSERT_TRUE(ParseListObjectVersions(xml, &page));
  ASSERT_EQ(page.versions.size(), 2u) << "delete markers have no bytes to read";
  EXPECT_EQ(page.versions[0].versionId, "v2");
  EXPECT_FALSE(page.versions[0].latest);
  EXPECT_EQ(page.versions[0].size, 7);
  EXPECT_EQ(page.versions[0].etag, "e2");
  EXPECT_EQ(page.versions[1].versionId, "null");
  EXPECT_EQ(page.versions[1].mtimeMs, 1704164645678);
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.nextKeyMarker, "d/f");
  EXPECT_EQ(page.nextVersionIdMarker, "v/1+");
  EXPECT_FALSE(ParseListObjectVersions("<ListBucketResult></ListBucketResult>", &page));
}

TEST(XmlResponses, ParsesMultipartAndCopyResults) {
  std::string value;
  ASSERT_TRUE(ParseInitiateMultipartUpload(
      "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key>"
      "<UploadId>2~abc</UploadId></InitiateMultipartUploadResult>",
      &value));
  EXPECT_EQ(value, "2~abc");
  ASSERT_TRUE(ParseCopyResult(
      "<CopyPartResult><LastModified>2024-01-01T00:00:00Z</LastModified>"
      "<ETag>&quot;e1&quot;</ETag></CopyPartResult>",
      &value));
  EXPECT_EQ(value, "e1");
  ASSERT_TRUE(ParseCompleteMultipartUpload(
      "<CompleteMultipartUploadResult><ETag>\"e2-3\"</ETag>"
      "</CompleteMultipartUploadResult>",
      &value));
  EXPECT_EQ(value, "e2-3");
}

TEST(XmlResponses, ParsesDeleteFailures) {
  std::vector<DeleteFailure> failures;
  ASSERT_TRUE(ParseDeleteResult(
      "<DeleteResult><Deleted><Key>a</Key></Deleted><Error><Key>b c</Key>"
      "<Code>AccessDenied</Code><Message>no</Message></Error></DeleteResult>",
      &failures));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].key, "b c");
  EXPECT_EQ(failures[0].code, "AccessDenied");
}

TEST(XmlResponses, BuildsRequestsWithEscapedKeys) {
  EXPECT_EQ(BuildDeleteObjects({"a<b>&\"c'"}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete "
            "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>true</Quiet>"
            "<Object><Key>a&lt;b&gt;&amp;&quot;c&apos;</Key></Object></Delete>");
  EXPECT_EQ(BuildCompleteMultipartUpload({{1, "e1"}, {2, "e2"}}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUpload "
            "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>\"e2\"</ETag></Part>"
            "</CompleteMultipartUpload>");
}

TEST(XmlResponses, ParsesIsoTimes) {
  EXPECT_EQ(ParseIsoTimeMs("1970-01-01T00:00:01.5Z"), 1500);
  EXPECT_EQ(ParseIsoTimeMs("garbage"), -1);
}

}  // namespace
}  // namespace ovk::quoll
