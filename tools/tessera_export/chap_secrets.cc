/*
 * Takes iSCSI login secrets from a private file to the grants they belong to, in two steps.
 * ReadChapFile opens the file, judges its type, owner and mode, and returns its text;
 * ApplyChapSecrets parses such text and matches it against the grants. Both hand over their result
 * only once everything has passed, and their errors name the file, line or initiator but leave the
 * secret out.
 */
#include "tools/tessera_export/chap_secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // A fourth field is allowed only if it starts a comment, so "a u secret # note" passes and "a
    // u secret note" does not. A '#' joined to the secret is part of it.
    if (!(fields >> user >> secret) || (fields >> more && more[0] != '#')) {
      *error = where + ": expected INITIATOR USERID SECRET";
      return false;
    }
    if (secret.size() < 12 || secret.size() > 255) {
      *error = where + ": the secret of " + initiator + " must have 12 to 255 characters";
      return false;
    }
    // emplace keeps the first entry and reports the second, even if both lines are identical.
    if (!entries.emplace(initiator, Entry{user, secret}).second) {
      *error = where + ": " + initiator + " is named twice";
      return false;
    }
  }
  // File and grants must name the same initiators; this loop finds strangers in the file, the next
  // one grants without a secret.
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
  // The first write to the grants, after the last check. Each lookup finds an existing entry, so
  // operator[] inserts nothing.
  for (IscsiGrant& g : *grants) {
    g.chap_user = entries[g.initiator].user;
    g.chap_secret = entries[g.initiator].secret;
  }
  return true;
}

bool ReadChapFile(const std::filesystem::path& file, std::string* text, std::string* error) {
  // The checks are made on the file that was opened, never through a link:
  // the secrets are whose the file is, as ssh judges its keys.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = "cannot read " + file.string() + ": " +
             (errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno));
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) {
    *error = file.string() + " is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    *error = file.string() + " belongs to user " + std::to_string(st.st_uid) +
             ", not to this user (" + std::to_string(::geteuid()) + "); its secrets must be yours";
    ok = false;
  } else if ((st.st_mode & 077) != 0) {
    *error = file.string() + " may be read or changed by others than its owner (chmod 600 it)";
    ok = false;
  }
  std::string all;
  char buffer[4096];
  // Skipped when a check failed, so each path after a successful open reaches the one close below.
  while (ok) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is simply repeated; 0 bytes mean the end of the file.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = "cannot read " + file.string() + ": " + std::strerror(errno);
      ok = false;
    }
    if (got <= 0) break;
    all.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (ok) *text = std::move(all);
  return ok;
}

}  // namespace tessera::tools
