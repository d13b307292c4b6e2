/*
 * Turns a store's option map into QuollSettings. The endpoint is required and checked first, and
 * the credential and header texts are taken as given. The typed options are then read one after
 * another, each only while every earlier read succeeded, so the error returned is the first
 * malformed value. The integer reads are bounded getInt64 calls, which keep every later narrowing
 * cast in range. The settings reach `out` only when all reads succeeded; on failure `out` is left
 * as it was.
 */
#include "orviksdk/quoll/QuollOptions.h"

#include <algorithm>

namespace ovk::quoll {

// The option keys read here ("fs.quoll.endpoint" and the others): callers
// set these texts; keep them as they are.
Error ReadQuollSettings(const Options& options, const std::string& bucket,
                        QuollSettings* out) {
  QuollSettings s;
  S3Client::Config& c = s.client;
  c.bucket = bucket;
  c.endpoint = options.get("fs.quoll.endpoint");
  if (c.endpoint.empty()) {
    return Error::InvalidArgument("quoll://" + bucket +
                                  ": no endpoint; set fs.quoll.endpoint");
  }
  CredentialOptions& k = s.credentials;
  k.accessKeyId = options.get("fs.quoll.accessKeyId");
  k.secretKey = options.get("fs.quoll.accessKeySecret");
  k.sessionToken = options.get("fs.quoll.sessionToken");
  k.profile = options.get("fs.quoll.profile");
  k.stsEndpoint = options.get("fs.quoll.sts.endpoint");
  k.region = options.get("fs.quoll.region");
  k.storeEndpoint = c.endpoint;
  c.transport.caBundle = options.get("fs.quoll.tls.caBundle");

  RequestHeaders::Settings headers;
  headers.serverSideEncryption = options.get("fs.quoll.sse");
  headers.kmsKeyId = options.get("fs.quoll.sse.kmsKeyId");
  headers.customerKey = options.get("fs.quoll.sse.customerKey");
  headers.requestPayer = options.get("fs.quoll.requestPayer");
  headers.storageClass = options.get("fs.quoll.storageClass");
  // The encryption, payer and storage-class texts are validated together when the header set is
  // built. Its error starts the chain that every later read checks.
  Error e = RequestHeaders::Create(headers, &c.requestHeaders);
  if (e.ok()) e = options.getBool("fs.quoll.virtualHosted", false, &c.virtualHosted);
  if (e.ok()) e = options.getBool("fs.quoll.anonymous", false, &k.anonymous);
  if (e.ok()) e = options.getBool("fs.quoll.tls.verify", true, &c.transport.verifyTls);
  // This is shared scratch for the options narrowed to int or long. The assignment sits inside
  // each condition, so a field changes only when its read succeeded. The read's bounds keep the
  // cast lossless: 1 to 256 threads, for one.
  int64_t value = 0;
  if (e.ok()) e = options.getInt64("fs.quoll.readahead.bytes", 8 << 20, 0, int64_t{1} << 30,
                                   &s.readAheadBytes);
  if (e.ok()) e = options.getInt64("fs.quoll.part.bytes", 8 << 20, 5 << 20,
                                   int64_t{5} << 30, &s.partBytes);
  if (e.ok()) e = options.getInt64("fs.quoll.copy.part.bytes", int64_t{5} << 30, 5 << 20,
                                   int64_t{5} << 30, &s.copyPartBytes);
  if (e.ok() && (e = options.getInt64("fs.quoll.upload.concurrency", 4, 1, 64, &value)).ok()) {
    s.uploadConcurrency = static_cast<int>(value);
  }
  if (e.ok() && (e = options.getInt64("fs.quoll.readahead.concurrency", 4, 1, 64, &value)).ok()) {
    s.readAheadConcurrency = static_cast<int>(value);
  }
  if (e.ok() && (e = options.getInt64("fs.quoll.io.threads", 16, 1, 256, &value)).ok()) {
    s.ioThreads = static_cast<int>(value);
  }
  if (e.ok()) e = options.getInt64("fs.quoll.io.memory.bytes", 256 << 20, 0, int64_t{1} << 40,
                                   &s.ioMemoryBytes);
  if (e.ok()) e = options.getBool("fs.quoll.create.checkParent", false, &s.checkParent);
  if (e.ok() && (e = options.getInt64("fs.quoll.retry.attempts", 20, 1, 100, &value)).ok()) {
    c.retry.maxAttempts = static_cast<int>(value);
  }
  if (e.ok() && (e = options.getInt64("fs.quoll.retry.totalMs", 120000, 0,
                                      int64_t{24} * 3600 * 1000, &value)).ok()) {
    c.retry.maxTotal = std::chrono::milliseconds(value);
  }
  if (e.ok() && (e = options.getInt64("fs.quoll.retry.baseMs", 100, 1, 600000, &value)).ok()) {
    c.retry.base = std::chrono::milliseconds(value);
  }
  if (e.ok() && (e = options.getInt64("fs.quoll.retry.capMs", 5000, 1, 600000, &value)).ok()) {
    c.retry.cap = std::chrono::milliseconds(value);
  }
  if (e.ok() && (e = options.getInt64("fs.quoll.connectTimeoutMs", 10000, 1,
                                      600000, &value)).ok()) {
    c.transport.connectTimeoutMs = static_cast<long>(value);
  }
  if (e.ok() && (e = options.getInt64("fs.quoll.lowSpeed.bytesPerSecond", 1, 1,
                                      int64_t{1} << 30, &value)).ok()) {
    c.transport.lowSpeedBytesPerSecond = static_cast<long>(value);
  }
  if (e.ok() && (e = options.getInt64("fs.quoll.lowSpeed.seconds", 60, 1, 3600, &value)).ok()) {
    c.transport.lowSpeedSeconds = static_cast<long>(value);
  }
  if (e.ok()) e = options.getBool("fs.quoll.quickAck", true, &c.transport.quickAck);
  if (e.ok()) {
    e = ParseChecksumMode("fs.quoll.checksum", options.get("fs.quoll.checksum"), &c.checksum);
  }
  // The transport is copied only after every transport option above is read, so the credential
  // requests use the same TLS, timeout and low-speed settings as the store's own requests.
  k.transport = c.transport;
  c.connectRetry = c.retry;
  // The connection budget is the retry policy capped at 3 attempts and 10 s in total, and it is
  // never larger than the general policy. For example, retry.attempts 2 keeps 2, and retry.totalMs
  // 120000 becomes 10000.
  c.connectRetry.maxAttempts = std::min(c.retry.maxAttempts, 3);
  c.connectRetry.maxTotal = std::min(c.retry.maxTotal, std::chrono::milliseconds(10000));
  // The copies above run even after a failed read. The error check comes after them and discards
  // `s` whole.
  if (!e.ok()) return e;
  *out = std::move(s);
  return Error();
}

}  // namespace ovk::quoll
