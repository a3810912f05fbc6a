// SaveKey and RestoreKey, and the file between them (registry_file.h).
#include "platform/registry_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

#include "platform/privileges.h"
#include "platform/registry.h"
#include "platform/registry_store.h"
#include "platform/win32_error.h"

namespace tessera::reg {
namespace internal {
namespace {

// DecodeHive compares all eight bytes, the closing zero included.
constexpr std::uint8_t kMagic[8] = {'T', 'S', 'R', 'H', 'I', 'V', 'E', 0};
constexpr std::uint32_t kVersion = 1;
// The sum of the fixed fields before the tree: 8 + 4 + 4 + 8. EncodeHive and DecodeHive use the
// offsets 8, 12 and 16 directly, so a change to the header has to touch them too.
constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kTrailerSize = 4;
// A saved configuration is small; anything near this is not one of ours.
constexpr std::uint64_t kMaxFileSize = 1ull << 30;

// Entry i is what eight single-bit steps make of the byte i, which lets Crc32 take a whole byte
// per lookup. The table is computed at compile time.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = MakeCrcTable();

// Starting from all ones makes leading zero bytes count, and the final inversion brings an empty
// span back to 0.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Shifting instead of copying memory gives the same low-byte-first order on any host: 0x0102 is
// appended as 02 01 00 00.
void Put32(std::vector<std::uint8_t>* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<std::uint8_t>* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutBytes(std::vector<std::uint8_t>* out, std::span<const std::uint8_t> bytes) {
  Put32(out, static_cast<std::uint32_t>(bytes.size()));
  out->insert(out->end(), bytes.begin(), bytes.end());
}
// A view, not a copy: the string must outlive the span and stay unchanged meanwhile.
std::span<const std::uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes depth first, in exactly the order DecodeKey reads. A key "k" without values or subkeys
// takes 4 + 1 + 4 + 4 = 13 bytes. Names and depth are not checked here, so a tree that DecodeKey
// refuses can still be encoded.
void EncodeKey(const HiveKey& key, std::vector<std::uint8_t>* out) {
  PutBytes(out, AsBytes(key.name));
  Put32(out, static_cast<std::uint32_t>(key.values.size()));
  for (const HiveValue& v : key.values) {
    PutBytes(out, AsBytes(v.name));
    Put32(out, v.type);
    PutBytes(out, v.data);
  }
  Put32(out, static_cast<std::uint32_t>(key.subkeys.size()));
  for (const HiveKey& k : key.subkeys) EncodeKey(k, out);
}

// Does no bounds check: the caller makes sure that `width` bytes are there, 8 at most.
std::uint64_t Get(std::span<const std::uint8_t> bytes, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return v;
}

// Reads records from the tree bytes, refusing anything that runs past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool U32(std::uint32_t* v) {
    if (bytes_.size() < 4) return false;
    *v = static_cast<std::uint32_t>(Get(bytes_, 4));
    bytes_ = bytes_.subspan(4);
    return true;
  }
  // *out points into the file's buffer and lives only as long as it does. On failure the length
  // may already be consumed, so the reader is not to be used further.
  bool Bytes(std::size_t max, std::span<const std::uint8_t>* out) {
    std::uint32_t n = 0;
    if (!U32(&n) || n > bytes_.size() || n > max) return false;
    *out = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return true;
  }
  bool String(std::size_t max, std::string* out) {
    std::span<const std::uint8_t> b;
    if (!Bytes(max, &b)) return false;
    out->assign(b.begin(), b.end());
    return true;
  }
  bool done() const { return bytes_.empty(); }
  std::size_t left() const { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Fills *key as it goes and leaves it half filled on failure, which is why DecodeHive hands in a
// local tree.
bool DecodeKey(Reader* in, int depth, bool root, HiveKey* key) {
  // Each level of the file is one nested call, so this bound also limits the stack used.
  if (depth > kMaxDepth) return false;
  if (!in->String(kMaxKeyNameLength, &key->name)) return false;
  // The saved key must be nameless, since its name is not restored; a key below it needs a name,
  // and one without a separator, or no path could reach it.
  if (root ? !key->name.empty() : key->name.empty() || key->name.find('\\') != std::string::npos) {
    return false;
  }
  std::uint32_t count = 0;
  // Every record takes at least 12 bytes, so a count beyond what is left is
  // a lie that must not size an allocation.
  if (!in->U32(&count) || count > in->left() / 12) return false;
  // With 120 bytes left, a count above 10 has been refused by now, so the allocation stays in
  // proportion to the file.
  key->values.resize(count);
  std::set<std::string> names;
  for (HiveValue& v : key->values) {
    std::span<const std::uint8_t> data;
    // An empty value name is allowed (the default value), any type number is accepted, and the
    // data is limited only by the bytes left.
    if (!in->String(kMaxValueNameLength, &v.name) || !in->U32(&v.type) ||
        !in->Bytes(SIZE_MAX, &data)) {
      return false;
    }
    v.data.assign(data.begin(), data.end());
    // Names are compared in lower case, so "Info" and "info" collide here.
    if (!names.insert(LowerName(v.name)).second) return false;
  }
  if (!in->U32(&count) || count > in->left() / 12) return false;
  key->subkeys.resize(count);
  // Values and subkeys have separate namespaces: a key may hold a value "Old" and a subkey "Old".
  names.clear();
  for (HiveKey& k : key->subkeys) {
    if (!DecodeKey(in, depth + 1, false, &k)) return false;
    if (!names.insert(LowerName(k.name)).second) return false;
  }
  return true;
}

// The live, non-volatile tree below `id` as the file holds it.
DWORD ReadTree(CallScope& scope, std::int64_t id, int depth, HiveKey* key) {
  // The same limit as in DecodeKey, so that a tree too deep to be restored is not saved in the
  // first place.
  if (depth > kMaxDepth) return ERROR_BADKEY;
  std::vector<ValueRow> values;
  if (DWORD error = ListValues(scope, id, &values); error != ERROR_SUCCESS) return error;
  for (ValueRow& v : values) key->values.push_back({std::move(v.name), v.type, std::move(v.data)});
  std::vector<SubkeyRow> subkeys;
  if (DWORD error = ListSubkeys(scope, id, &subkeys); error != ERROR_SUCCESS) return error;
  for (SubkeyRow& row : subkeys) {
    // Skipping the row skips everything below it, which loses nothing non-volatile, as a volatile
    // key has only volatile children.
    if (row.is_volatile) continue;
    // The reference stays valid through the recursion, which grows only the child's own vector.
    HiveKey& child = key->subkeys.emplace_back();
    child.name = std::move(row.name);
    if (DWORD error = ReadTree(scope, row.id, depth + 1, &child); error != ERROR_SUCCESS) {
      return error;
    }
  }
  return ERROR_SUCCESS;
}

// Expects `id` to be emptied already. The name of `key` itself is ignored, so the destination
// keeps its own. An error stops the walk with part of the tree written, and RestoreKey hands that
// error to Finish.
DWORD WriteTree(CallScope& scope, std::int64_t id, bool is_volatile, const HiveKey& key) {
  for (const HiveValue& v : key.values) {
    if (DWORD error = PutValue(scope, id, v.name, v.type, v.data); error != ERROR_SUCCESS) {
      return error;
    }
  }
  for (const HiveKey& k : key.subkeys) {
    std::int64_t child = 0;
    if (DWORD error = InsertKey(scope, id, k.name, is_volatile, &child); error != ERROR_SUCCESS) {
      return error;
    }
    if (DWORD error = WriteTree(scope, child, is_volatile, k); error != ERROR_SUCCESS) {
      return error;
    }
  }
  return ERROR_SUCCESS;
}

DWORD ReadFile(const std::filesystem::path& file, std::vector<std::uint8_t>* bytes) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT ? ERROR_FILE_NOT_FOUND
                           : platform::Win32ErrorFromErrno(errno, ERROR_CANTREAD);
  }
  struct stat st {};
  DWORD error = ERROR_SUCCESS;
  // The size decides the allocation, so it is checked before the buffer grows. A directory can be
  // opened for reading and is turned away here by its mode.
  if (fstat(fd, &st) != 0) {
    error = ERROR_CANTREAD;
  } else if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
    error = ERROR_NOT_REGISTRY_FILE;
  } else {
    bytes->resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // One read may return less than asked for, so the loop goes on until the size seen by fstat is
    // reached.
    while (done < bytes->size()) {
      ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = ERROR_CANTREAD;
        break;
      }
      if (n == 0) {
        bytes->resize(done);  // shrank while being read: the check below refuses it
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  close(fd);
  return error;
}

DWORD WriteNewFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
  // O_EXCL makes an existing file an error. That path returns before the unlink below, so the
  // existing file is neither overwritten nor removed.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return platform::Win32ErrorFromErrno(errno, ERROR_CANTWRITE);
  DWORD error = ERROR_SUCCESS;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as a full disk.
      error = platform::Win32ErrorFromErrno(n < 0 ? errno : ENOSPC, ERROR_CANTWRITE);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close. An earlier error takes precedence.
  if (close(fd) != 0 && error == ERROR_SUCCESS)
    error = platform::Win32ErrorFromErrno(errno, ERROR_CANTWRITE);
  // A half-written file would only be refused later; leave none behind.
  if (error != ERROR_SUCCESS) unlink(file.c_str());
  return error;
}

}  // namespace

std::vector<std::uint8_t> EncodeHive(const HiveKey& root) {
  std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
  Put32(&out, kVersion);
  Put32(&out, 0);
  Put64(&out, 0);  // tree length, filled in below
  EncodeKey(root, &out);
  std::uint64_t tree = out.size() - kHeaderSize;
  // Patches the length at offset 16. An empty root gives a tree of 12 bytes and a file of 24 + 12
  // + 4 = 40.
  for (int i = 0; i < 8; ++i) out[16 + i] = static_cast<std::uint8_t>(tree >> (8 * i));
  // Must come after the length is filled in, because the checksum covers the header too. It is
  // computed before Put32 appends to the vector.
  Put32(&out, Crc32(out));
  return out;
}

DWORD DecodeHive(std::span<const std::uint8_t> file, HiveKey* root) {
  // Comes first because the fixed offsets below are read unchecked and the subtraction from the
  // size would wrap on a shorter file.
  if (file.size() < kHeaderSize + kTrailerSize) return ERROR_NOT_REGISTRY_FILE;
  if (std::memcmp(file.data(), kMagic, sizeof(kMagic)) != 0) return ERROR_NOT_REGISTRY_FILE;
  if (Get(file.subspan(8), 4) != kVersion || Get(file.subspan(12), 4) != 0) {
    return ERROR_NOT_REGISTRY_FILE;
  }
  // Equality refuses a cut file and an extended one alike: 40 bytes must announce a tree of
  // exactly 12.
  if (Get(file.subspan(16), 8) != file.size() - kHeaderSize - kTrailerSize) {
    return ERROR_NOT_REGISTRY_FILE;
  }
  auto body = file.first(file.size() - kTrailerSize);
  if (Crc32(body) != Get(file.subspan(body.size()), 4)) return ERROR_NOT_REGISTRY_FILE;
  Reader in(body.subspan(kHeaderSize));
  HiveKey key;
  // A correct checksum does not prove a valid tree, so the structure is checked as well, and no
  // byte may be left after the root record.
  if (!DecodeKey(&in, 0, true, &key) || !in.done()) return ERROR_NOT_REGISTRY_FILE;
  *root = std::move(key);
  return ERROR_SUCCESS;
}

}  // namespace internal

DWORD SaveKey(const RegKey& key, const std::filesystem::path& file) {
  if (!platform::IsPrivilegeEnabled("SeBackupPrivilege")) return ERROR_PRIVILEGE_NOT_HELD;
  return internal::Guarded([&]() -> DWORD {
    internal::HiveKey root;
    internal::CallScope scope(internal::CallScope::Kind::kRead);
    if (DWORD error = scope.Begin(); error != ERROR_SUCCESS) return error;
    DWORD error = internal::CheckKey(scope, key.id());
    if (error == ERROR_SUCCESS) error = internal::ReadTree(scope, key.id(), 0, &root);
    // The read scope ends before the file is created, so a slow disk does not prolong the read,
    // and a failed read leaves no file.
    if (error = scope.Finish(error); error != ERROR_SUCCESS) return error;
    return internal::WriteNewFile(file, internal::EncodeHive(root));
  });
}

DWORD RestoreKey(const RegKey& key, const std::filesystem::path& file) {
  if (!platform::IsPrivilegeEnabled("SeRestorePrivilege")) return ERROR_PRIVILEGE_NOT_HELD;
  return internal::Guarded([&]() -> DWORD {
    std::vector<std::uint8_t> bytes;
    // Reading and decoding happen before the write scope begins, so a bad file never makes other
    // writers wait.
    if (DWORD error = internal::ReadFile(file, &bytes); error != ERROR_SUCCESS) return error;
    internal::HiveKey root;
    if (DWORD error = internal::DecodeHive(bytes, &root); error != ERROR_SUCCESS) return error;
    // The decoded tree owns copies of its names and data, so the raw bytes can be freed before the
    // write.
    bytes = {};
    internal::CallScope scope(internal::CallScope::Kind::kWrite);
    if (DWORD error = scope.Begin(); error != ERROR_SUCCESS) return error;
    bool is_volatile = false;
    DWORD error = internal::CheckKey(scope, key.id(), &is_volatile);
    // Only the contents go: the key's own row stays, since WriteTree fills the same id next.
    if (error == ERROR_SUCCESS) error = internal::DeleteTree(scope, key.id(), /*self=*/false);
    // Restored subkeys take the destination's volatility, so that a volatile
    // key never gets a non-volatile child.
    if (error == ERROR_SUCCESS) error = internal::WriteTree(scope, key.id(), is_volatile, root);
    return scope.Finish(error);
  });
}

}  // namespace tessera::reg
