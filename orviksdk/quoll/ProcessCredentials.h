// Credentials printed by a program: a profile's `credential_process`.
//
// The command runs through /bin/sh (so quoting works as in a shell), with
// the store's environment, and must print the JSON the AWS SDKs read:
// {"Version": 1, "AccessKeyId": ..., "SecretAccessKey": ...,
// "SessionToken": ..., "Expiration": "2024-05-01T12:00:00Z"}; without
// Expiration the set never expires and is fetched once. What it prints is
// never quoted in a message (it holds the secret); its exit status and its
// standard error (inherited) tell what went wrong. A program that runs
// longer than kProcessTimeout is killed.
#ifndef ORVIKSDK_QUOLL_PROCESSCREDENTIALS_H_
#define ORVIKSDK_QUOLL_PROCESSCREDENTIALS_H_

#include <chrono>
#include <memory>
#include <string>

#include "orviksdk/quoll/Credentials.h"

namespace ovk::quoll {

inline constexpr std::chrono::seconds kProcessTimeout{60};

std::unique_ptr<CredentialSource> MakeProcessSource(std::string command, std::string describe);

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_PROCESSCREDENTIALS_H_
