/*
 * Turns CHAP lines kept by an administrator into credentials on the iSCSI grants. ReadChapFile
 * checks the file's mode before opening it and hands over the raw text. ApplyChapSecrets parses
 * such text into a map keyed by initiator, compares map and grants in both directions, and only
 * then writes to the grants. Both stop at the first failure.
 */
#include "tools/tessera_export/chap_secrets.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace tessera::tools {

bool ApplyChapSecrets(std::string_view text, std::vector<IscsiGrant>* grants, std::string* error) {
  struct Entry {
    std::string user, secret;
  };
  std::map<std::string, Entry> entries;
  std::istringstream in{std::string(text)};
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream fields(line);
    std::string initiator, user, secret, more;
    if (!(fields >> initiator) || initiator[0] == '#') continue;
    const std::string where = "CHAP file line " + std::to_string(number);
    // A fourth field passes only if it starts with '#', so "# the first" may follow a secret but a
    // stray word may not.
    if (!(fields >> user >> secret) || (fields >> more && more[0] != '#')) {
      *error = where + ": expected INITIATOR USERID SECRET";
      return false;
    }
    if (secret.size() < 12 || secret.size() > 255) {
      *error = where + ": the secret of " + initiator + " must have 12 to 255 characters";
      return false;
    }
    // emplace keeps the first entry and reports false for a known key, so even two identical lines
    // are refused.
    if (!entries.emplace(initiator, Entry{user, secret}).second) {
      *error = where + ": " + initiator + " is named twice";
      return false;
    }
  }
  for (const auto& [initiator, entry] : entries) {
    bool granted = false;
    for (const IscsiGrant& g : *grants) granted = granted || g.initiator == initiator;
    if (!granted) {
      *error = "the CHAP file names " + initiator + ", which is not given with --iscsi";
      return false;
    }
  }
  for (const IscsiGrant& g : *grants) {
    if (entries.count(g.initiator) == 0) {
      *error = "the CHAP file has no secret for " + g.initiator;
      return false;
    }
  }
  // The loop above proved that each grant has an entry, so operator[] inserts nothing here.
  for (IscsiGrant& g : *grants) {
    g.chap_user = entries[g.initiator].user;
    g.chap_secret = entries[g.initiator].secret;
  }
  return true;
}

bool ReadChapFile(const std::filesystem::path& file, std::string* text, std::string* error) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    *error = "cannot read " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  // 0644 leaves 044 under this mask and is refused; 0600 leaves 0.
  if ((st.st_mode & 077) != 0) {
    *error = file.string() + " may be read or changed by others than its owner (chmod 600 it)";
    return false;
  }
  std::ifstream in(file);
  if (!in) {
    *error = "cannot read " + file.string();
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

}  // namespace tessera::tools
