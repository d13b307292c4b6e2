/*
 * Decides which credentials and region a store uses by trying fixed places in order: options,
 * environment keys, web identity, the shared-file profile, the container endpoint, then the
 * instance metadata service. A one-shot ChainResolver holds the loaded files, the chosen profile
 * and the region, and later steps read them. Role STS endpoints are built from that region, so it
 * is set before any role is made. When nothing matches, the result is still a provider: one that
 * leaves requests unsigned and records where it looked.
 */
#include "orviksdk/quoll/CredentialChain.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>

#include "orviksdk/quoll/EndpointCredentials.h"
#include "orviksdk/quoll/ProcessCredentials.h"
#include "orviksdk/quoll/SharedConfigFiles.h"
#include "orviksdk/quoll/StsCredentials.h"

namespace ovk::quoll {
namespace {

// A role profile may name a source profile that is itself a role; chains
// longer than this are a loop the set of visited names did not catch.
constexpr int kMaxRoleChain = 8;

// Case-insensitive: "TRUE" and "1" count, "yes" does not.
bool isTrue(const std::string& value) {
  std::string v = value;
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "true" || v == "1";
}

// Empty strings count as unset, so a non-empty last literal such as "us-east-1" means the result
// is never empty.
std::string firstSet(std::initializer_list<std::string> values) {
  for (const std::string& v : values) {
    if (!v.empty()) return v;
  }
  return "";
}

// The host of an endpoint given as [scheme://]host[:port][/...].
std::string hostOf(const std::string& endpoint) {
  std::string rest = endpoint;
  size_t sep = rest.find("://");
  if (sep != std::string::npos) rest = rest.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

bool isAwsHost(const std::string& host) {
  auto endsWith = [&](const std::string& suffix) {
    return host.size() >= suffix.size() &&
           host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  // The leading dot in the suffixes keeps a host like "notamazonaws.com" from matching; the bare
  // domain is matched on its own.
  return host == "amazonaws.com" || endsWith(".amazonaws.com") ||
         endsWith(".amazonaws.com.cn");
}

// A profile's setting, empty when it has none.
std::string Setting(const Profile& profile, const char* key) {
  auto it = profile.find(key);
  return it == profile.end() ? std::string() : it->second;
}

std::string withScheme(const std::string& endpoint) {
  return endpoint.find("://") == std::string::npos ? "https://" + endpoint : endpoint;
}

// Lives only for one ResolveCredentials call. It keeps references to the options and the
// environment lookup, which must outlive it.
class ChainResolver {
 public:
  ChainResolver(const CredentialOptions& options, const EnvLookup& env,
                std::shared_ptr<ServiceClock> clock)
      : options_(options), env_(env), clock_(std::move(clock)) {}

  Error resolve(ResolvedCredentials* out) {
    // Anonymous wins over any keys in the options or the environment. The empty-key provider
    // carries the reason why requests go unsigned.
    if (options_.anonymous) {
      out->provider = CredentialProvider::Static({}, "", "fs.quoll.anonymous is set");
      out->region = regionWithoutFiles();
      return Error();
    }
    if (!options_.accessKeyId.empty() || !options_.secretKey.empty() ||
        !options_.sessionToken.empty()) {
      // A session token given alone also lands here and is refused, since both the id and the
      // secret are required.
      if (options_.accessKeyId.empty() || options_.secretKey.empty()) {
        return Error::InvalidArgument(
            "fs.quoll.accessKeyId and fs.quoll.accessKeySecret go together; one of them is "
            "not set");
      }
      out->provider = CredentialProvider::Static(
          {options_.accessKeyId, options_.secretKey, options_.sessionToken, {}},
          CredentialProvider::kOptionKeys);
      out->region = regionWithoutFiles();
      return Error();
    }

    std::string envKey = env_("AWS_ACCESS_KEY_ID");
    std::string envSecret = env_("AWS_SECRET_ACCESS_KEY");
    // Like option keys, environment keys skip the shared files entirely, so the region comes from
    // options and environment only.
    if (!envKey.empty() || !envSecret.empty()) {
      if (envKey.empty() || envSecret.empty()) {
        return Error::InvalidArgument(
            "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY go together; one of them is not set");
      }
      out->provider = environmentKeys();
      out->region = regionWithoutFiles();
      return Error();
    }

    files_ = SharedConfigFiles::Load(env_);
    // Only a profile named by option or by AWS_PROFILE must exist. The fallback "default" may be
    // missing without error.
    profileName_ = firstSet({options_.profile, env_("AWS_PROFILE")});
    const bool profileNamed = !profileName_.empty();
    if (!profileNamed) profileName_ = "default";
    haveProfile_ = files_.profile(profileName_, &profile_);
    if (profileNamed && !haveProfile_) {
      return Error::InvalidArgument("the profile " + profileName_ + " is in neither " +
                                    files_.describe());
    }
    // region_ is set here because sts() reads it to build the default STS host.
    out->region = firstSet({options_.region, env_("AWS_REGION"), env_("AWS_DEFAULT_REGION"),
                            haveProfile_ ? profile_["region"] : "", "us-east-1"});
    region_ = out->region;

    std::string tokenFile = env_("AWS_WEB_IDENTITY_TOKEN_FILE");
    std::string roleArn = env_("AWS_ROLE_ARN");
    // Both variables are needed; with only one of them set, this step is skipped rather than
    // refused.
    if (!tokenFile.empty() && !roleArn.empty()) {
      RoleRequest role{roleArn, env_("AWS_ROLE_SESSION_NAME"), "", 0};
      out->provider = wrap(MakeWebIdentitySource(
          sts(""), role, tokenFile,
          "web identity (AWS_WEB_IDENTITY_TOKEN_FILE " + tokenFile + ", role " + roleArn + ")"));
      return Error();
    }

    if (haveProfile_) {
      std::set<std::string> visiting;
      Error error = fromProfile(profileName_, profile_, 0, &visiting, &out->provider);
      // A profile holding no credentials yields success with a null provider, and resolution goes
      // on to the container and metadata steps.
      if (!error.ok() || out->provider) return error;
    }

    std::unique_ptr<CredentialSource> container;
    Error error = MakeContainerSource(env_, &container);
    // An error from the container step stops resolution instead of moving on to the metadata
    // service.
    if (!error.ok()) return error;
    if (container) {
      out->provider = wrap(std::move(container));
      return Error();
    }

    std::string metadataNote;
    // Tried last because instanceMetadata() makes a request. Its note records why this step gave
    // nothing, for the message below.
    if (auto metadata = instanceMetadata(&metadataNote)) {
      out->provider = std::move(metadata);
      return Error();
    }

    // This is not an error. The provider signs nothing, and its reason lists every place tried, so
    // a later refusal can say where credentials were looked for.
    out->provider = CredentialProvider::Static(
        {}, "",
        "no credentials were found: looked in fs.quoll.accessKeyId, the environment "
        "(AWS_ACCESS_KEY_ID, AWS_WEB_IDENTITY_TOKEN_FILE), the profile " +
            profileName_ + " of " + files_.describe() +
            ", the container endpoint (AWS_CONTAINER_CREDENTIALS_FULL_URI, "
            "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI) and " + metadataNote);
    return Error();
  }

 private:
  std::string regionWithoutFiles() const {
    return firstSet({options_.region, env_("AWS_REGION"), env_("AWS_DEFAULT_REGION"),
                     "us-east-1"});
  }

  std::shared_ptr<CredentialProvider> environmentKeys() const {
    return CredentialProvider::Static(
        {env_("AWS_ACCESS_KEY_ID"), env_("AWS_SECRET_ACCESS_KEY"), env_("AWS_SESSION_TOKEN"), {}},
        "the environment (AWS_ACCESS_KEY_ID)");
  }

  // Fetched providers share the store's clock, so their expiry checks use service time.
  std::shared_ptr<CredentialProvider> wrap(std::unique_ptr<CredentialSource> source) const {
    return std::make_shared<CredentialProvider>(std::move(source), clock_);
  }

  // STS for a role of the profile whose endpoint_url is `profileEndpoint`.
  StsEndpoint sts(const std::string& profileEndpoint) const {
    std::string url = firstSet({options_.stsEndpoint, env_("AWS_ENDPOINT_URL_STS"),
                                profileEndpoint});
    // A non-AWS store endpoint stands in for STS only after every explicit choice is empty.
    if (url.empty() && !options_.storeEndpoint.empty() &&
        !isAwsHost(hostOf(options_.storeEndpoint))) {
      url = options_.storeEndpoint;
    }
    if (url.empty()) url = "https://sts." + region_ + ".amazonaws.com";
    return {withScheme(url), region_, options_.transport, clock_};
  }

  std::string describeProfile(const std::string& name) const {
    return "the profile " + name + " of " + files_.describe();
  }

  // The provider of profile `name` (null when it holds no credentials).
  Error fromProfile(const std::string& name, const Profile& profile, int depth,
                    std::set<std::string>* visiting,
                    std::shared_ptr<CredentialProvider>* out) {
    auto get = [&](const char* key) { return Setting(profile, key); };
    const std::string what = describeProfile(name);
    // insert() fails on a name already in the chain, which catches A to B to A. The depth test
    // refuses a tenth profile, at depth 9.
    if (!visiting->insert(name).second || depth > kMaxRoleChain) {
      return Error::InvalidArgument(what + ": its source_profile chain loops");
    }
    const std::string roleArn = get("role_arn");
    if (!roleArn.empty()) {
      // The trailing 0 means no duration was chosen; a valid duration_seconds replaces it below.
      RoleRequest role{roleArn, get("role_session_name"), get("external_id"), 0};
      std::string duration = get("duration_seconds");
      if (!duration.empty()) {
        char* end = nullptr;
        long seconds = std::strtol(duration.c_str(), &end, 10);
        // The whole value must be a number within range: "3600" passes, "3600s" fails on the
        // trailing letter, and "600" fails on the bound.
        if (*end != '\0' || seconds < 900 || seconds > 43200) {
          return Error::InvalidArgument(what + ": duration_seconds must be 900 to 43200, not " +
                                        duration);
        }
        role.durationSeconds = static_cast<int>(seconds);
      }
      const std::string tokenFile = get("web_identity_token_file");
      // A web identity token file takes precedence over source_profile and credential_source in
      // the same profile.
      if (!tokenFile.empty()) {
        *out = wrap(MakeWebIdentitySource(sts(get("endpoint_url")), role, tokenFile, what));
        return Error();
      }
      std::shared_ptr<CredentialProvider> base;
      const std::string sourceProfile = get("source_profile");
      const std::string credentialSource = get("credential_source");
      if (!sourceProfile.empty()) {
        Profile source;
        // A role whose source_profile is itself uses that profile's own static keys. A recursive
        // lookup here would be caught as a loop.
        if (sourceProfile == name) {
          base = staticKeys(name, profile);
        } else if (!files_.profile(sourceProfile, &source)) {
          return Error::InvalidArgument(what + ": its source_profile " + sourceProfile +
                                        " is in neither " + files_.describe());
        } else {
          // The source profile may itself be a role, so this recurses one level deeper with the
          // same visited set.
          Error error = fromProfile(sourceProfile, source, depth + 1, visiting, &base);
          if (!error.ok()) return error;
        }
        // Reached when the source profile (or the profile itself) has no key id, and when the
        // recursive lookup found nothing.
        if (!base) {
          return Error::InvalidArgument(what + ": its source_profile " + sourceProfile +
                                        " holds no credentials");
        }
      } else if (credentialSource == "Environment") {
        if (env_("AWS_ACCESS_KEY_ID").empty() || env_("AWS_SECRET_ACCESS_KEY").empty()) {
          return Error::InvalidArgument(what + ": credential_source Environment, but "
                                        "AWS_ACCESS_KEY_ID or AWS_SECRET_ACCESS_KEY is not set");
        }
        // The environment is read once, here, into static keys; later changes to it are not seen.
        base = environmentKeys();
      } else if (credentialSource == "EcsContainer") {
        std::unique_ptr<CredentialSource> container;
        Error error = MakeContainerSource(env_, &container);
        if (!error.ok()) return error;
        if (!container) {
          return Error::InvalidArgument(what + ": credential_source EcsContainer, but no "
                                        "AWS_CONTAINER_CREDENTIALS_* variable is set");
        }
        base = wrap(std::move(container));
      } else if (credentialSource == "Ec2InstanceMetadata") {
        // This metadata source is made without the probe, the AWS_EC2_METADATA_DISABLED test or
        // the MetadataServiceKnownAbsent test that the chain's last step applies.
        base = wrap(MakeInstanceMetadataSource(metadataEndpoint()));
      } else {
        // Lists the accepted values, and names the given one only when one was given.
        return Error::InvalidArgument(
            what + ": role_arn needs source_profile or credential_source (Environment, "
                   "EcsContainer or Ec2InstanceMetadata)" +
            (credentialSource.empty() ? "" : "; credential_source " + credentialSource +
                                                 " is none of these"));
      }
      *out = wrap(MakeAssumeRoleSource(sts(get("endpoint_url")), role, std::move(base), what));
      return Error();
    }
    // Role settings take precedence: static keys are looked at only in a profile without role_arn.
    if (!get("aws_access_key_id").empty()) {
      if (get("aws_secret_access_key").empty()) {
        return Error::InvalidArgument(what + ": aws_access_key_id without aws_secret_access_key");
      }
      *out = staticKeys(name, profile);
      return Error();
    }
    const std::string process = get("credential_process");
    if (!process.empty()) {
      *out = wrap(MakeProcessSource(process, what + " (credential_process)"));
      return Error();
    }
    // A profile with no credentials is not an error; the caller treats the null provider as a
    // signal to go on.
    out->reset();
    return Error();
  }

  std::shared_ptr<CredentialProvider> staticKeys(const std::string& name,
                                                 const Profile& profile) const {
    auto get = [&](const char* key) { return Setting(profile, key); };
    if (get("aws_access_key_id").empty()) return nullptr;
    return CredentialProvider::Static(
        {get("aws_access_key_id"), get("aws_secret_access_key"), get("aws_session_token"), {}},
        describeProfile(name));
  }

  std::string metadataEndpoint() const {
    std::string endpoint =
        firstSet({env_("AWS_EC2_METADATA_SERVICE_ENDPOINT"), kDefaultMetadataEndpoint});
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    return endpoint;
  }

  // The metadata service's provider when it hands out credentials now;
  // null otherwise, with `note` saying why for the message of a refusal.
  std::shared_ptr<CredentialProvider> instanceMetadata(std::string* note) const {
    // With the service disabled nothing is asked, and the note replaces the endpoint in the final
    // message.
    if (isTrue(env_("AWS_EC2_METADATA_DISABLED"))) {
      *note = "not the instance metadata service (AWS_EC2_METADATA_DISABLED is set)";
      return nullptr;
    }
    const std::string endpoint = metadataEndpoint();
    *note = "the instance metadata service at " + endpoint;
    // When MetadataServiceKnownAbsent reports this endpoint, no provider is made and the note says
    // absent.
    if (MetadataServiceKnownAbsent(endpoint)) {
      *note += " (absent)";
      return nullptr;
    }
    auto provider = wrap(MakeInstanceMetadataSource(endpoint));
    Credentials first;
    // One fetch up front decides whether this step has credentials. On failure its message goes
    // into the note, and the chain ends unsigned.
    Error error = provider->current(&first);
    if (!error.ok()) {
      *note += " (" + error.message() + ")";
      return nullptr;
    }
    return provider;
  }

  const CredentialOptions& options_;
  const EnvLookup& env_;
  std::shared_ptr<ServiceClock> clock_;
  SharedConfigFiles files_;
  std::string profileName_;
  Profile profile_;
  bool haveProfile_ = false;
  std::string region_;
};

}  // namespace

Error ResolveCredentials(const CredentialOptions& options, const EnvLookup& env,
                         std::shared_ptr<ServiceClock> clock, ResolvedCredentials* out) {
  return ChainResolver(options, env, std::move(clock)).resolve(out);
}

}  // namespace ovk::quoll
