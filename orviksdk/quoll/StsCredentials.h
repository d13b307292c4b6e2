// Temporary credentials from STS: AssumeRole (a profile's role_arn, signed
// with the source profile's credentials) and AssumeRoleWithWebIdentity (a
// token file, as Kubernetes service accounts provide, unsigned).
//
// S3-compatible stores (the RADOS Gateway, MinIO) serve STS at their S3
// endpoint; AWS at sts.REGION.amazonaws.com. Requests are signed with the
// store's service clock, and one refused for its time is signed again with
// the offset learnt from the answer's Date. Failures are OVK_ERR_AUTH for
// a refusal, OVK_ERR_IO when STS could not be reached, with the endpoint,
// the role and the service's code; never a secret or a token.
#ifndef ORVIKSDK_QUOLL_STSCREDENTIALS_H_
#define ORVIKSDK_QUOLL_STSCREDENTIALS_H_

#include <memory>
#include <string>

#include "orviksdk/quoll/CredentialProvider.h"
#include "orviksdk/quoll/Credentials.h"
#include "orviksdk/quoll/HttpTransport.h"
#include "orviksdk/quoll/ServiceClock.h"

namespace ovk::quoll {

struct StsEndpoint {
  std::string url;  // "https://sts.us-east-1.amazonaws.com", "http://127.0.0.1:7480"
  std::string region;
  TransportOptions transport;
  std::shared_ptr<ServiceClock> clock;
};

struct RoleRequest {
  std::string roleArn;
  std::string sessionName;  // a generated one when empty
  std::string externalId;   // AssumeRole only
  int durationSeconds = 0;  // 0: the service's default
};

// AssumeRole with the credentials of `base`.
std::unique_ptr<CredentialSource> MakeAssumeRoleSource(StsEndpoint sts, RoleRequest role,
                                                       std::shared_ptr<CredentialProvider> base,
                                                       std::string describe);

// AssumeRoleWithWebIdentity with the token in `tokenFile`, read again at
// every fetch (the platform rotates it).
std::unique_ptr<CredentialSource> MakeWebIdentitySource(StsEndpoint sts, RoleRequest role,
                                                        std::string tokenFile,
                                                        std::string describe);

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_STSCREDENTIALS_H_
