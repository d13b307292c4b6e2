// The quoll backend's factory: reads the store's settings, resolves its
// credentials and region, builds what its streams share (QuollStore), and
// checks the bucket before ovk_init reports success.
#include "orviksdk/core/BackendFactory.h"
#include "orviksdk/quoll/CredentialChain.h"
#include "orviksdk/quoll/ProcessUmask.h"
#include "orviksdk/quoll/QuollBackend.h"
#include "orviksdk/quoll/ServiceClock.h"

namespace ovk {

Error CreateQuollBackend(const StoreUri& uri, const Options& options,
                         const std::string& user, std::shared_ptr<Logger> logger,
                         std::unique_ptr<Backend>* out) {
  using namespace quoll;
  auto store = std::make_shared<QuollStore>();
  Error error = ReadQuollSettings(options, uri.authority(), &store->settings);
  if (!error.ok()) return error;
  S3Client::Config& client = store->settings.client;
  client.clock = std::make_shared<ServiceClock>();
  ResolvedCredentials credentials;
  error = ResolveCredentials(store->settings.credentials, ProcessEnvironment(), client.clock,
                             &credentials);
  if (!error.ok()) {
    return Error(error.code(), "quoll://" + uri.authority() + ": " + error.message());
  }
  client.credentials = std::move(credentials.provider);
  client.region = std::move(credentials.region);
  store->prefix = uri.root().empty() ? "" : uri.root() + "/";
  store->user = user;
  store->umask = CurrentUmask();
  store->ioBudget = std::make_unique<IoBudget>(store->settings.ioMemoryBytes);
  store->io = std::make_unique<IoPool>(store->settings.ioThreads);
  // One writer holds at most its parts in flight and the one it fills.
  store->partBuffers = std::make_unique<PartBufferCache>(
      static_cast<size_t>(store->settings.uploadConcurrency) + 1,
      static_cast<size_t>(store->settings.partBytes));
  error = S3Client::Create(
      store->settings.client,
      [logger](const std::string& line) {
        if (logger) logger->retry(line);
      },
      &store->client);
  if (!error.ok()) return error;
  // Fails early, with a clear message, on a wrong endpoint, bucket or key.
  error = store->client->headBucket();
  if (!error.ok()) return error;
  *out = std::make_unique<QuollBackend>(std::move(store));
  return Error();
}

}  // namespace ovk
