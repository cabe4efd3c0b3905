#pragma once
// Files and paths. Paths are UTF-8; the separator is "/".
#include <cstdint>
#include <memory>
#include <string>

namespace borvel {

inline constexpr const char* kPathSeparator = "/";

std::string ProgramPath();       // the running program's file, resolved
std::string ProgramDirectory();  // its folder, ending in "/"
std::string TempDirectory();     // $TMPDIR or /tmp, ending in "/"
bool CreateDirectory(const std::string& path);  // true when created or already a folder
bool DeleteFile(const std::string& path);
int64_t FileSizeOf(const std::string& path);  // bytes; -1 when missing, -2 for a folder
std::string LastPathPart(const std::string& path);  // after the last "/" or "\"

class File {
 public:
  static std::unique_ptr<File> OpenReadOnly(const std::string& path);
  // Opens for reading and writing, creating the file when it is missing (never truncates).
  static std::unique_ptr<File> OpenReadWrite(const std::string& path);
  // Creates a new file; fails when the path already exists (no file is ever replaced by it).
  static std::unique_ptr<File> CreateNew(const std::string& path);

  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int64_t Read(void* buffer, int64_t count);         // bytes read (0 at the end), -1 on failure
  int64_t Write(const void* buffer, int64_t count);  // bytes written (all, or fewer on failure), -1 on failure
  bool Seek(int64_t offset);
  bool SeekToEnd();
  int64_t Length() const;  // -1 on failure
  // Writes are unbuffered: what Write returned is already in the file for every reader. Flush only confirms
  // the file is open (it does not force the disk, which would make every log line cost a disk round trip).
  bool Flush() { return fd_ >= 0; }
  // Appends one line: the UTF-8 text and CR LF, in one write.
  bool WriteLine(const std::string& utf8);
  int Descriptor() const { return fd_; }

 private:
  struct Key {
    explicit Key() = default;
  };
  int fd_ = -1;

 public:
  File(Key, int fd) : fd_(fd) {}
  static std::unique_ptr<File> Adopt(int fd);  // takes ownership of an open descriptor
};

}  // namespace borvel
