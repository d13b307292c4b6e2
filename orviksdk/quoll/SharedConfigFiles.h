// The AWS shared configuration files: `credentials` (sections named by
// profile) and `config` (sections "[profile NAME]", and "[default]").
//
// Read as the AWS SDKs read them: "key = value" lines, `#` and `;`
// comments, names lower case; indented lines below a key (the nested
// settings of `s3 =`) are skipped; a key of a profile in `credentials`
// wins over the same key in `config`. Files that do not exist are empty,
// not errors: most machines have neither.
#ifndef ORVIKSDK_QUOLL_SHAREDCONFIGFILES_H_
#define ORVIKSDK_QUOLL_SHAREDCONFIGFILES_H_

#include <map>
#include <string>

#include "orviksdk/quoll/Credentials.h"

namespace ovk::quoll {

using Profile = std::map<std::string, std::string>;

class SharedConfigFiles {
 public:
  // Reads the files named by AWS_SHARED_CREDENTIALS_FILE and
  // AWS_CONFIG_FILE, else ~/.aws/credentials and ~/.aws/config.
  static SharedConfigFiles Load(const EnvLookup& env);
  // From the files' texts (for tests).
  static SharedConfigFiles FromText(const std::string& credentialsText,
                                    const std::string& configText);

  // The settings of profile `name`, both files merged; false when neither
  // file has it.
  bool profile(const std::string& name, Profile* out) const;

  // "/home/u/.aws/credentials and /home/u/.aws/config", for messages.
  std::string describe() const;

 private:
  std::string credentialsPath_;
  std::string configPath_;
  std::map<std::string, Profile> credentials_;
  std::map<std::string, Profile> config_;
};

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_SHAREDCONFIGFILES_H_
