// Which credentials a quoll:// store signs with, and in which region.
//
// Keys given in the options win (and cost nothing more: no file is read,
// nothing is asked). Without them the store looks where the AWS SDKs
// look, in their order, and takes the first place that has credentials:
//   1. the environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
//      AWS_SESSION_TOKEN;
//   2. web identity: AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN (and
//      AWS_ROLE_SESSION_NAME), through STS AssumeRoleWithWebIdentity;
//   3. the shared files (AWS_SHARED_CREDENTIALS_FILE, AWS_CONFIG_FILE, else
//      ~/.aws/credentials and ~/.aws/config), profile fs.quoll.profile,
//      else AWS_PROFILE, else "default": static keys with
//      aws_session_token, role_arn with source_profile or
//      credential_source (STS AssumeRole) or web_identity_token_file, or
//      credential_process;
//   4. the container endpoint (AWS_CONTAINER_CREDENTIALS_FULL_URI or
//      _RELATIVE_URI);
//   5. the instance metadata service (IMDSv2; AWS_EC2_METADATA_DISABLED,
//      AWS_EC2_METADATA_SERVICE_ENDPOINT), asked only when nothing before
//      it had credentials.
// Nothing found: requests go unsigned (public data keeps working), and a
// refusal then says where credentials were looked for.
// fs.quoll.anonymous sends unsigned requests without looking anywhere.
//
// STS is fs.quoll.sts.endpoint, else AWS_ENDPOINT_URL_STS, else the
// profile's endpoint_url, else the store's own endpoint when it is not
// AWS (S3-compatible stores serve STS there), else sts.REGION.amazonaws.com.
// The region is fs.quoll.region, else AWS_REGION, AWS_DEFAULT_REGION, the
// profile's region, else us-east-1.
#ifndef ORVIKSDK_QUOLL_CREDENTIALCHAIN_H_
#define ORVIKSDK_QUOLL_CREDENTIALCHAIN_H_

#include <memory>
#include <string>

#include "orviksdk/quoll/CredentialProvider.h"
#include "orviksdk/quoll/Credentials.h"
#include "orviksdk/core/Error.h"
#include "orviksdk/quoll/HttpTransport.h"
#include "orviksdk/quoll/ServiceClock.h"

namespace ovk::quoll {

// What the options say about credentials; empty strings are unset.
struct CredentialOptions {
  std::string accessKeyId;    // fs.quoll.accessKeyId
  std::string secretKey;      // fs.quoll.accessKeySecret
  std::string sessionToken;   // fs.quoll.sessionToken
  bool anonymous = false;     // fs.quoll.anonymous
  std::string profile;        // fs.quoll.profile
  std::string stsEndpoint;    // fs.quoll.sts.endpoint
  std::string region;         // fs.quoll.region
  std::string storeEndpoint;  // fs.quoll.endpoint
  TransportOptions transport; // TLS settings, also for STS
};

struct ResolvedCredentials {
  std::shared_ptr<CredentialProvider> provider;
  std::string region;
};

// Chooses the store's credentials; `clock` is the store's, shared with
// the STS requests. Fails for contradictory options (a key id without its
// secret), a profile that was named but is nowhere, or a profile that
// cannot work (a role without a source).
Error ResolveCredentials(const CredentialOptions& options, const EnvLookup& env,
                         std::shared_ptr<ServiceClock> clock, ResolvedCredentials* out);

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_CREDENTIALCHAIN_H_
