/*
 * Parses the two shared configuration files into maps of sections, each mapping key to value, and
 * answers one profile's lookup by merging both. Load and FromText fill the same four members, and
 * nothing changes them afterwards, so profile() and describe() only read them. A line the parser
 * cannot place is skipped, not reported.
 */
#include "orviksdk/quoll/SharedConfigFiles.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace ovk::quoll {
namespace {

std::string trim(const std::string& s) {
  // Carriage returns are stripped too, so CRLF files parse the same way. An all-blank line gives
  // the empty string.
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Sections by name; in `config`, "[profile x]" is the profile x and only
// "[default]" is named bare (other bare names are other kinds of section,
// sso-session and services among them, and are left out).
std::map<std::string, Profile> parseIni(const std::string& text, bool configFile) {
  std::map<std::string, Profile> sections;
  Profile* current = nullptr;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // This is checked before trimming, so an indented line, such as a nested setting under "s3 =",
    // is dropped whole.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) continue;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[') {
      // Resetting first keeps keys under a malformed or skipped header out of the section above
      // it.
      current = nullptr;
      if (t.back() != ']') continue;
      std::string name = trim(t.substr(1, t.size() - 2));
      if (configFile) {
        if (name.rfind("profile ", 0) == 0 || name.rfind("profile\t", 0) == 0) {
          // "profile" and its blank are eight characters: "[profile  dev ]" trims to "profile
          // dev", then " dev", then "dev".
          name = trim(name.substr(8));
        } else if (name != "default") {
          continue;
        }
      }
      // A name seen twice reuses its section, so a later key overrides an earlier one.
      current = &sections[name];
      continue;
    }
    size_t eq = t.find('=');
    // Keys before any section, and lines without '=', are ignored. The split is at the first '=',
    // so "aws_secret_access_key = a=b" keeps "a=b". Only the key is lowered.
    if (current == nullptr || eq == std::string::npos) continue;
    (*current)[lower(trim(t.substr(0, eq)))] = trim(t.substr(eq + 1));
  }
  return sections;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file reads as empty, which parses to no sections.
  if (!in) return "";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string homeDir(const EnvLookup& env) {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // If HOME is unset or empty, this uses the real user id's passwd entry, read reentrantly into a
  // local buffer. If that fails, it yields the empty string.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return found->pw_dir;
  }
  return "";
}

std::string expandHome(const std::string& path, const EnvLookup& env) {
  // Only a leading '~' is replaced: "~/.aws/config" becomes the home directory followed by
  // "/.aws/config".
  if (path.empty() || path[0] != '~') return path;
  return homeDir(env) + path.substr(1);
}

}  // namespace

SharedConfigFiles SharedConfigFiles::Load(const EnvLookup& env) {
  SharedConfigFiles files;
  std::string credentials = env("AWS_SHARED_CREDENTIALS_FILE");
  std::string config = env("AWS_CONFIG_FILE");
  files.credentialsPath_ = expandHome(credentials.empty() ? "~/.aws/credentials" : credentials, env);
  files.configPath_ = expandHome(config.empty() ? "~/.aws/config" : config, env);
  files.credentials_ = parseIni(readFile(files.credentialsPath_), false);
  files.config_ = parseIni(readFile(files.configPath_), true);
  return files;
}

SharedConfigFiles SharedConfigFiles::FromText(const std::string& credentialsText,
                                              const std::string& configText) {
  SharedConfigFiles files;
  files.credentialsPath_ = "credentials";
  files.configPath_ = "config";
  files.credentials_ = parseIni(credentialsText, false);
  files.config_ = parseIni(configText, true);
  return files;
}

bool SharedConfigFiles::profile(const std::string& name, Profile* out) const {
  auto inConfig = config_.find(name);
  auto inCredentials = credentials_.find(name);
  if (inConfig == config_.end() && inCredentials == credentials_.end()) return false;
  Profile merged;
  // Config is copied first, then each credentials key overwrites it. When the profile is in
  // neither file, *out is left untouched.
  if (inConfig != config_.end()) merged = inConfig->second;
  if (inCredentials != credentials_.end()) {
    for (const auto& [key, value] : inCredentials->second) merged[key] = value;
  }
  *out = std::move(merged);
  return true;
}

std::string SharedConfigFiles::describe() const {
  return credentialsPath_ + " and " + configPath_;
}

}  // namespace ovk::quoll
