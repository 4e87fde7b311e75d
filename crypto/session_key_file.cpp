/*
 * Turns a key file into a ring of session keys, or makes a single random key when no file is
 * named. The file is opened once, and its type, owner and mode are checked on that descriptor
 * before a byte is read. The bytes are then split into lines and each key line is decoded from
 * hex, in file order. Any failed check or malformed line throws, so a caller gets either the
 * complete ring or none. File contents and keys stay in containers whose memory is wiped when
 * freed.
 */
#include "crypto/session_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace zerith {

namespace {

constexpr std::size_t kKeyDigits = 2 * kSessionKeyBytes;

// The file's bytes: they are keys, so they live in wiped memory too.
using FileBytes = std::vector<char, CleansingAllocator<char>>;

// Closes the descriptor on every way out, including the exceptions thrown by the checks. Copying
// is disabled because two owners would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail(const std::string& line) { throw std::runtime_error(line); }

[[noreturn]] void failToRead(const std::string& path, const std::string& reason) {
  fail("Cannot read session key file " + path + ": " + reason);
}

// Reads errno, so it has to be called before anything else can overwrite the failed call's value.
std::string errnoText() { return std::generic_category().message(errno); }

bool ownedByUsOrRoot(const struct stat& status) { return status.st_uid == geteuid() || status.st_uid == 0; }

// Whether `file` (the status of the open key file) is the entry named like
// `path`'s last part in systemd's credentials directory itself, not a file
// reached through a link, and the directory is as private as systemd makes it.
bool isPrivateCredential(const std::string& path, const struct stat& file, const std::string& credentialsDirectory) {
  if (credentialsDirectory.empty()) return false;
  FileDescriptor directory(open(credentialsDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat directoryStatus {};
  if (directory.get() < 0 || fstat(directory.get(), &directoryStatus) != 0) return false;
  // Mask 027 refuses write access for the group and any access for others: 0750 passes, 0755
  // leaves 05 and fails.
  if (!ownedByUsOrRoot(directoryStatus) || (directoryStatus.st_mode & 027) != 0) return false;
  // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
  // name. A path ending in a slash gives an empty name, which is refused below.
  const std::string name = path.substr(path.find_last_of('/') + 1);
  struct stat entry {};
  // With AT_SYMLINK_NOFOLLOW a link is reported as a link and fails S_ISREG. Equal device and
  // inode numbers prove that the entry is the very file already open.
  return !name.empty() && fstatat(directory.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(entry.st_mode) && entry.st_dev == file.st_dev && entry.st_ino == file.st_ino;
}

// The checks look at the open descriptor, so the file read is the file
// checked; O_NONBLOCK keeps open() from waiting for a writer on a FIFO.
FileBytes readPrivateFile(const std::string& path, const std::string& credentialsDirectory) {
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) failToRead(path, errnoText());
  struct stat status {};
  if (fstat(file.get(), &status) != 0) failToRead(path, errnoText());
  // Opening a directory read-only succeeds, so its usual error text has to be produced here.
  if (S_ISDIR(status.st_mode)) failToRead(path, std::generic_category().message(EISDIR));
  if (!S_ISREG(status.st_mode)) failToRead(path, "not a regular file");
  // Whoever owns the file may change its keys and its mode.
  if (!ownedByUsOrRoot(status)) {
    fail("Session key file " + path + " belongs to user " + std::to_string(status.st_uid) +
         ": it must belong to the gateway's user (" + std::to_string(geteuid()) + ") or root");
  }
  // Mask 037 tolerates group read and nothing more: 0440 & 037 is 0, while 0460 leaves 020. Since
  // 0440 & 077 is 040, such a file still needs the credential check; 0600 passes without it.
  const bool groupReadOnly = (status.st_mode & 037) == 0;
  if ((status.st_mode & 077) != 0 && !(groupReadOnly && isPrivateCredential(path, status, credentialsDirectory))) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    fail("Session key file " + path + " is open to group or others (mode " + mode +
         "): allow its owner only (chmod 600)");
  }

  // The extra byte leaves room after a file of the reported size, so the next read can return 0
  // for the end without growing the buffer. It also keeps the buffer from being empty, when
  // doubling would have no effect.
  FileBytes bytes(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    // Reached when the file turns out longer than fstat reported. The allocator wipes the old
    // buffer as it is replaced.
    if (used == bytes.size()) bytes.resize(2 * bytes.size());
    ssize_t count = read(file.get(), bytes.data() + used, bytes.size() - used);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) failToRead(path, errnoText());
    if (count == 0) break;
    used += static_cast<std::size_t>(count);
  }
  bytes.resize(used);
  return bytes;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The key written in [begin, end), or false when it is not 64 hex digits.
bool parseKey(const char* begin, const char* end, SessionKey& key) {
  // The length is checked first because the loop reads exactly 64 characters from begin.
  if (static_cast<std::size_t>(end - begin) != kKeyDigits) return false;
  key.assign(kSessionKeyBytes, 0);
  for (std::size_t i = 0; i < kSessionKeyBytes; ++i) {
    int high = hexValue(begin[2 * i]);
    int low = hexValue(begin[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // The first digit is the high half of the byte: "a0" gives 10 << 4 | 0 = 160.
    key[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

SessionKeyRing readSessionKeyFile(const std::string& path, const std::string& credentialsDirectory) {
  const FileBytes bytes = readPrivateFile(path, credentialsDirectory);
  SessionKeyRing keys;
  const char* const fileEnd = bytes.data() + bytes.size();
  std::size_t lineNumber = 0;
  for (const char* lineStart = bytes.data(); lineStart < fileEnd;) {
    // Blank and comment lines count too, so the number in an error matches the one an editor
    // shows.
    ++lineNumber;
    const char* lineEnd = lineStart;
    while (lineEnd < fileEnd && *lineEnd != '\n') ++lineEnd;
    const char* begin = lineStart;
    const char* end = lineEnd;
    lineStart = lineEnd + 1;

    while (begin < end && isBlank(*begin)) ++begin;
    while (end > begin && isBlank(end[-1])) --end;
    // "#" starts a comment only as the first character after blanks; text following a key on its
    // line makes that line malformed.
    if (begin == end || *begin == '#') continue;
    SessionKey key;
    if (!parseKey(begin, end, key)) {
      fail("Session key file " + path + ": line " + std::to_string(lineNumber) +
           " is not a key of 64 hexadecimal digits");
    }
    // File order matters, because the first key in the ring is the one that seals.
    keys.push_back(std::move(key));
  }
  // An empty file, or one with only comments, is an error, since a ring must not be empty.
  if (keys.empty()) fail("Session key file " + path + " holds no key");
  return keys;
}

SessionKeyRing loadSessionKeys(const std::string& keyFile) {
  if (keyFile.empty()) return SessionKeyRing{generateSessionKey()};
  const char* credentialsDirectory = std::getenv("CREDENTIALS_DIRECTORY");
  // getenv returns null for an unset variable, which must not become a std::string. The empty text
  // used instead turns the group-read exception off.
  return readSessionKeyFile(keyFile, credentialsDirectory != nullptr ? credentialsDirectory : "");
}

}  // namespace zerith
