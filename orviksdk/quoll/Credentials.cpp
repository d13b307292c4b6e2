/*
 * Helpers shared by the credential sources: an environment lookup over the process environment, a
 * token-file reader that drops trailing line ends and spaces, and an ISO 8601 parser that turns a
 * time with a numeric offset into a UTC instant.
 */
#include "orviksdk/quoll/Credentials.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "orviksdk/quoll/XmlResponses.h"

namespace ovk::quoll {

EnvLookup ProcessEnvironment() {
  return [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
}

bool ReadTokenFile(const std::string& path, std::string* token) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *token = text.str();
  while (!token->empty() &&
         (token->back() == '\n' || token->back() == '\r' || token->back() == ' ')) {
    token->pop_back();
  }
  return static_cast<bool>(in);
}

std::optional<std::chrono::system_clock::time_point> ParseExpiration(const std::string& text) {
  // The services write UTC ("...Z"); programs behind credential_process
  // may write an offset ("+02:00"), which is taken off.
  int64_t ms = ParseIsoTimeMs(text);
  if (ms < 0) return std::nullopt;
  const size_t timeStart = text.find('T');
  const size_t sign = text.find_last_of("+-");
  // Requiring the sign after 'T' keeps the hyphens of the date from being read as an offset, so a
  // "...Z" time is left as parsed; "2024-05-01T14:00:00+02:00" gives hours 2, offsetMs 7200000,
  // subtracted to 12:00 UTC.
  if (timeStart != std::string::npos && sign != std::string::npos && sign > timeStart) {
    int hours = 0;
    int minutes = 0;
    // The offset must be two numbers with a colon between them: "+0200" yields only one match and
    // the whole time is refused.
    if (std::sscanf(text.c_str() + sign + 1, "%2d:%2d", &hours, &minutes) != 2) {
      return std::nullopt;
    }
    const int64_t offsetMs = (hours * 60 + minutes) * int64_t{60000};
    ms += text[sign] == '+' ? -offsetMs : offsetMs;
  }
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace ovk::quoll
