/*
 * Paths of the running program and temporary folder, folder and file helpers built on POSIX calls,
 * and File, which owns one descriptor. Every open goes through OpenWith, which adds close-on-exec,
 * retries interrupted opens and refuses folders before Adopt wraps the descriptor. Reads and
 * writes loop until the whole count is done, so callers see short results only at end of file or
 * on failure.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace borvel {

namespace {
std::string WithTrailingSeparator(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}
}  // namespace

std::string ProgramPath() {
  std::vector<char> buffer(PATH_MAX + 1);
  // readlink writes no terminator, so only the returned length is used; on failure the result is
  // empty.
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), PATH_MAX);
  return length > 0 ? std::string(buffer.data(), static_cast<size_t>(length)) : std::string();
}

std::string ProgramDirectory() {
  const std::string path = ProgramPath();
  const size_t slash = path.rfind('/');
  // "/opt/b/prog" gives "/opt/b/"; an empty or slash-less path falls back to "./".
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string TempDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return WithTrailingSeparator(tmp && *tmp ? tmp : "/tmp");
}

bool CreateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  struct stat info {};
  // errno is tested before stat can change it; an existing plain file of that name gives false.
  return errno == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool DeleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

int64_t FileSizeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  if (S_ISDIR(info.st_mode)) return -2;
  return static_cast<int64_t>(info.st_size);
}

std::string LastPathPart(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

namespace {
std::unique_ptr<File> OpenWith(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    // Close-on-exec keeps the descriptor from leaking into child programs.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  struct stat info {};
  // Opening a folder read-only succeeds, so fstat is what rejects it.
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return File::Adopt(fd);
}
}  // namespace

// Only members can make a Key, so File is built solely here even though its constructor is public
// for make_unique.
std::unique_ptr<File> File::Adopt(int fd) { return std::make_unique<File>(Key{}, fd); }

std::unique_ptr<File> File::OpenReadOnly(const std::string& path) { return OpenWith(path, O_RDONLY); }

std::unique_ptr<File> File::OpenReadWrite(const std::string& path) {
  return OpenWith(path, O_RDWR | O_CREAT, 0644);
}

std::unique_ptr<File> File::CreateNew(const std::string& path) {
  return OpenWith(path, O_RDWR | O_CREAT | O_EXCL, 0644);
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t File::Read(void* buffer, int64_t count) {
  int64_t done = 0;
  auto* bytes = static_cast<char*>(buffer);
  while (done < count) {
    const ssize_t n = ::read(fd_, bytes + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    // A failure after some bytes returns the count so far, keeping what was read.
    if (n < 0) return done > 0 ? done : -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t File::Write(const void* buffer, int64_t count) {
  int64_t done = 0;
  const auto* bytes = static_cast<const char*>(buffer);
  while (done < count) {
    const ssize_t n = ::write(fd_, bytes + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop cannot spin without progress.
    if (n <= 0) return done > 0 ? done : -1;
    done += n;
  }
  return done;
}

// True only when the new position equals the offset asked for.
bool File::Seek(int64_t offset) { return ::lseek(fd_, offset, SEEK_SET) == offset; }

bool File::SeekToEnd() { return ::lseek(fd_, 0, SEEK_END) >= 0; }

int64_t File::Length() const {
  struct stat info {};
  return ::fstat(fd_, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

bool File::WriteLine(const std::string& utf8) {
  const std::string line = utf8 + "\r\n";
  // True only when the line and its CR LF were all written.
  return Write(line.data(), static_cast<int64_t>(line.size())) == static_cast<int64_t>(line.size());
}

}  // namespace borvel
