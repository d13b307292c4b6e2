// The settings of a quoll:// store, read from the store's options.
//
// | option                        | default     | meaning                                   |
// |-------------------------------|-------------|-------------------------------------------|
// | fs.quoll.endpoint             | (required)  | [http[s]://]host[:port]; https if no scheme |
// | fs.quoll.accessKeyId          | empty       | access key id; empty sends unsigned requests |
// | fs.quoll.accessKeySecret      | empty       | secret key; never logged nor echoed        |
// | fs.quoll.sessionToken         | empty       | session token of temporary keys            |
// | fs.quoll.anonymous            | false       | unsigned requests; no credentials looked for |
// | fs.quoll.profile              | AWS_PROFILE | profile of the shared files, else "default" |
// | fs.quoll.sts.endpoint         | see CredentialChain.h | where roles are assumed       |
// | fs.quoll.region               | see CredentialChain.h | signing region (else us-east-1) |
// | fs.quoll.virtualHosted        | false       | bucket in the host name, not in the path   |
// | fs.quoll.tls.verify           | true        | check certificates and host names          |
// | fs.quoll.tls.caBundle         | system CAs  | PEM file of trusted certificate authorities |
// | fs.quoll.readahead.bytes      | 8388608     | size of one read-ahead chunk (0: none)      |
// | fs.quoll.readahead.concurrency| 4           | chunks one stream reads ahead at most       |
// | fs.quoll.part.bytes           | 8388608     | multipart part size (5 MiB .. 5 GiB)        |
// | fs.quoll.upload.concurrency   | 4           | parts of one stream uploaded at once        |
// | fs.quoll.copy.part.bytes      | 5368709120  | larger objects are copied in parts this big |
// | fs.quoll.io.threads           | 16          | threads of the store's background I/O pool  |
// | fs.quoll.io.memory.bytes      | 268435456   | bytes all streams of the store hold in background I/O |
// | fs.quoll.sse                  | empty       | AES256 or aws:kms: the service encrypts new objects |
// | fs.quoll.sse.kmsKeyId         | empty       | KMS key of aws:kms (implies it)             |
// | fs.quoll.sse.customerKey      | empty       | base64 of a 256-bit key of the caller's (SSE-C); never logged nor echoed |
// | fs.quoll.requestPayer         | empty       | requester: the caller pays (requester-pays buckets) |
// | fs.quoll.storageClass         | empty       | storage class of new objects (STANDARD_IA, ...) |
// | fs.quoll.create.checkParent   | false       | a writer and a rename need the destination's parent; a writer no directory at its path |
// | fs.quoll.retry.attempts       | 20          | attempts per request, the first included   |
// | fs.quoll.retry.totalMs        | 120000      | bound on one call, its retries included     |
// | fs.quoll.retry.baseMs         | 100         | first backoff wait (before jitter)          |
// | fs.quoll.retry.capMs          | 5000        | longest backoff wait                        |
// | fs.quoll.connectTimeoutMs     | 10000       | TCP/TLS connection timeout                  |
// | fs.quoll.lowSpeed.bytesPerSecond | 1        | a transfer slower than this ...             |
// | fs.quoll.lowSpeed.seconds     | 60          | ... for this long is abandoned and retried  |
// | fs.quoll.checksum             | auto        | auto, md5, crc32c or off (ContentDigests.h) |
//
// With the defaults, a failing request keeps trying for 35 to 70 s (the
// backoff waits of 19 retries; retry.totalMs bounds it too), which
// outlasts a gateway restart. Connecting a store (its bucket check) has a
// shorter budget of its own, at most 3 attempts within 10 s, so that a
// wrong endpoint is reported quickly.
#ifndef ORVIKSDK_QUOLL_QUOLLOPTIONS_H_
#define ORVIKSDK_QUOLL_QUOLLOPTIONS_H_

#include <cstdint>

#include "orviksdk/quoll/CredentialChain.h"
#include "orviksdk/core/Error.h"
#include "orviksdk/core/Options.h"
#include "orviksdk/quoll/S3Client.h"

namespace ovk::quoll {

struct QuollSettings {
  S3Client::Config client;
  // Resolved into client.credentials and client.region when the store
  // connects (CredentialChain.h).
  CredentialOptions credentials;
  int64_t readAheadBytes = 8 << 20;
  int64_t partBytes = 8 << 20;
  int readAheadConcurrency = 4;
  int uploadConcurrency = 4;
  int64_t copyPartBytes = int64_t{5} << 30;
  int ioThreads = 16;
  int64_t ioMemoryBytes = 256 << 20;
  // Off by default: an object store has no directories to check, and the
  // checks cost a round trip or three on every open for writing.
  bool checkParent = false;
};

// Reads every option of the table; a malformed value is
// OVK_ERR_INVALID_ARGUMENT naming the option.
Error ReadQuollSettings(const Options& options, const std::string& bucket,
                        QuollSettings* out);

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_QUOLLOPTIONS_H_
