// Credentials served over HTTP by the platform: the container credential
// endpoint (ECS, EKS Pod Identity) and the EC2 instance metadata service.
//
// Container: AWS_CONTAINER_CREDENTIALS_FULL_URI (https, or a loopback or
// the container agent's address) or AWS_CONTAINER_CREDENTIALS_RELATIVE_URI
// (below http://169.254.170.2), with the Authorization header from
// AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE (read at every fetch) or
// AWS_CONTAINER_AUTHORIZATION_TOKEN.
//
// Instance metadata: IMDSv2 only: a session token by PUT, then the role's
// name and its credentials with that token. The service is asked with
// short timeouts (kMetadataTimeout, one retry), and a process that found
// it absent remembers that (per endpoint), so that off a cloud host a
// store does not wait seconds at every connection.
#ifndef ORVIKSDK_QUOLL_ENDPOINTCREDENTIALS_H_
#define ORVIKSDK_QUOLL_ENDPOINTCREDENTIALS_H_

#include <chrono>
#include <memory>
#include <string>

#include "orviksdk/quoll/Credentials.h"
#include "orviksdk/core/Error.h"

namespace ovk::quoll {

inline constexpr std::chrono::milliseconds kMetadataTimeout{1000};
inline constexpr char kDefaultMetadataEndpoint[] = "http://169.254.169.254";

// The container source that the environment describes; null when the
// environment names none. A FULL_URI the SDKs would refuse (plain http to
// a host that is neither loopback nor the agent's) is an error.
Error MakeContainerSource(const EnvLookup& env, std::unique_ptr<CredentialSource>* out);

// The instance metadata source at `endpoint` (no trailing slash).
std::unique_ptr<CredentialSource> MakeInstanceMetadataSource(std::string endpoint);

// Whether this process already found no metadata service at `endpoint`.
bool MetadataServiceKnownAbsent(const std::string& endpoint);

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_ENDPOINTCREDENTIALS_H_
