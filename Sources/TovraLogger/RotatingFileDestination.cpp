#include "TovraLogger/RotatingFileDestination.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "TovraLogger/ConsoleDestination.hpp"
#include "TovraLogger/DescriptorWriting.hpp"
#include "TovraLogger/FilePaths.hpp"

namespace tovra {

namespace {

std::string systemDescription(int error) { return std::strerror(error); }

// The running size counts characters, not bytes, so a multi-byte character counts once.
std::uint64_t characterCount(std::string_view text) {
  return static_cast<std::uint64_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
  }));
}

std::optional<std::string> readAttribute(const std::string& path, const char* name) {
  std::array<char, 256> value{};
  const ssize_t size = ::lgetxattr(path.c_str(), name, value.data(), value.size());
  if (size < 0) return std::nullopt;
  return std::string(value.data(), static_cast<std::size_t>(size));
}

std::optional<double> parseSeconds(const std::string& text) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return seconds;
}

bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// The log folder may be shared: only a regular file of our own user is ours to append to, move or
// delete. A link there could point at anybody's file.
bool isOwnRegularFile(const struct stat& status) noexcept {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid();
}

bool isSameFile(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens an entry without following a link and without blocking on a FIFO; -1 with errno set, EPERM
// when what opened is not a regular file of our own user.
int openOwnRegularFile(const std::string& path, int flags, mode_t mode = 0) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !isOwnRegularFile(status)) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Moves without replacing: an archive that appeared since we looked stays as it is.
int renameWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  return ::rename(from.c_str(), to.c_str());
}

}  // namespace

RotatingFileDestination::RotatingFileDestination(Settings settings, LogWriter& owner)
    : settings_(std::move(settings)), owner_(owner), identifier_(Constants::identifier) {
  const std::string_view path = settings_.filePath;
  const std::size_t slash = path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  folder_ = std::string(folder);
  baseName_ = std::string(name.substr(0, dot));
  extension_ = dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

RotatingFileDestination::~RotatingFileDestination() {
  if (fd_ >= 0) ::close(fd_);
}

const std::string& RotatingFileDestination::identifier() const { return identifier_; }

LogLevel RotatingFileDestination::minimumLevel() const { return LogLevel::debug; }

void RotatingFileDestination::open() {
  Notices notices;
  {
    std::lock_guard lock(mutex_);
    struct stat status {};
    runningSize_ = ::lstat(settings_.filePath.c_str(), &status) == 0 && isOwnRegularFile(status)
                       ? static_cast<std::uint64_t>(status.st_size)
                       : 0;
    if (runningSize_ >= settings_.maximumSize) {
      rotateLocked(notices);
    } else {
      openFileLocked(notices);
    }
  }
  deliver(notices);
}

void RotatingFileDestination::write(const LogRecord&, std::string_view line) {
  Notices notices;
  {
    std::lock_guard lock(mutex_);
    // Until an opening succeeds nothing goes to the file, and nothing counts towards rotation.
    if (fd_ < 0) return;
    writeLineLocked(line);
    if (runningSize_ >= settings_.maximumSize) rotateLocked(notices);
  }
  if (!notices.empty()) deliver(notices);
}

void RotatingFileDestination::writeLineLocked(std::string_view line) {
  buffer_.assign(line);
  buffer_ += '\n';
  writeWhole(fd_, buffer_);
  runningSize_ += characterCount(line);
}

std::string RotatingFileDestination::ownLine(std::string_view text) const {
  return owner_.formatLine(LogRecord{LogLevel::info, std::chrono::system_clock::now(), text});
}

void RotatingFileDestination::openFileLocked(Notices& notices) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  const bool existed = exists(settings_.filePath);
  const std::string_view mode = existed ? "appending" : "writing";
  // O_APPEND: the end of the file is found anew for every line, also when another process (an
  // instance about to be ended, say) still appends to the same file.
  // Anything but a regular file of our own user (a link above all) is refused like a file that
  // cannot be opened.
  fd_ = openOwnRegularFile(settings_.filePath, O_WRONLY | O_CREAT | O_APPEND, Constants::fileMode);
  if (fd_ < 0) {
    const int error = errno;
    notices.push_back({Notice::Target::otherDestinations, LogLevel::error,
                       "Attempt to open log file for " + std::string(mode) + " failed: " + systemDescription(error)});
    return;
  }
  if (existed) {
    // The marker separates runs; it is no line of ours and does not count.
    std::string marker(Constants::appendMarker);
    marker += '\n';
    writeWhole(fd_, marker);
  }
  writeLineLocked(ownLine(std::string(program_invocation_short_name) + " PID: " + std::to_string(::getpid())));
  writeLineLocked(ownLine(std::string(LogWriter::Constants::name) + " Version: " +
                          std::string(LogWriter::Constants::version) + " - Level: " +
                          std::string(printedName(LogWriter::Constants::level))));
  std::string logTo = std::string(LogWriter::Constants::name) + " " + std::string(mode) +
                      " log to: " + fileURLString(settings_.filePath);
  writeLineLocked(ownLine(logTo));
  notices.push_back({Notice::Target::otherDestinations, LogLevel::info, std::move(logTo)});
}

void RotatingFileDestination::rotateLocked(Notices& notices) {
  const auto now = settings_.now();
  const std::string archivePath = joinPath(
      folder_, baseName_ + owner_.dateFormatter().archiveSuffix(now) + (extension_.empty() ? "" : "." + extension_));

  if (exists(archivePath)) {
    // Two rotations within one second: keep writing to the current file rather than overwrite the
    // archive. It still has to be opened when this happens right at start.
    if (fd_ < 0) openFileLocked(notices);
  } else {
    // The file to move is the one we write to (or, at start, the regular file of our own user at
    // the path); the marks go onto it through its descriptor, never through a path.
    const int file = fd_ >= 0 ? fd_ : openOwnRegularFile(settings_.filePath, O_RDONLY);
    fd_ = -1;
    struct stat opened {};
    struct stat atPath {};
    int error = errno;
    if (file >= 0) {
      if (::fstat(file, &opened) != 0 || ::lstat(settings_.filePath.c_str(), &atPath) != 0) {
        error = errno;
      } else if (!isOwnRegularFile(atPath) || !isSameFile(opened, atPath)) {
        error = EPERM;
      } else {
        error = renameWithoutReplacing(settings_.filePath, archivePath) == 0 ? 0 : errno;
      }
    }
    if (error == EEXIST) {
      // The archive name was taken meanwhile: as above, the current file goes on.
    } else if (error != 0) {
      notices.push_back({Notice::Target::otherDestinations, LogLevel::error,
                         "Unable to rotate file " + settings_.filePath + " to " + archivePath + ": " +
                             systemDescription(error)});
    } else {
      const std::string archivedAt = std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
      if (::fsetxattr(file, Constants::identifierAttribute, identifier_.data(), identifier_.size(), 0) != 0 ||
          ::fsetxattr(file, Constants::archivedAttribute, archivedAt.data(), archivedAt.size(), 0) != 0) {
        const int attributeError = errno;
        notices.push_back({Notice::Target::otherDestinations, LogLevel::error,
                           "Unable to set extended file attributes on file " + archivePath + ": " +
                               systemDescription(attributeError)});
      }
      notices.push_back({Notice::Target::console, LogLevel::info,
                         "Rotated file " + settings_.filePath + " to " + archivePath});
    }
    if (file >= 0) ::close(file);
    // After a failed move this opens the same file again, in place.
    openFileLocked(notices);
  }
  // Also when nothing moved: otherwise every further line would try again.
  runningSize_ = 0;
  removeOldArchivesLocked(notices);
}

void RotatingFileDestination::removeOldArchivesLocked(Notices& notices) {
  struct Archive {
    double archivedAt;
    std::string path;
  };
  std::vector<Archive> archives;
  DIR* directory = ::opendir(folder_.c_str());
  if (directory == nullptr) return;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    std::string path = joinPath(folder_, entry->d_name);
    struct stat status {};
    // Looked at without following links: only our own regular files can be our archives.
    if (::lstat(path.c_str(), &status) != 0 || !isOwnRegularFile(status)) continue;
    if (readAttribute(path, Constants::identifierAttribute) != identifier_) continue;
    const auto archivedAt = readAttribute(path, Constants::archivedAttribute);
    const auto seconds = archivedAt ? parseSeconds(*archivedAt) : std::nullopt;
    if (!seconds) continue;
    archives.push_back({*seconds, std::move(path)});
  }
  ::closedir(directory);

  // Newest first; archives of the same second by name, which carries the same stamp.
  std::sort(archives.begin(), archives.end(), [](const Archive& a, const Archive& b) {
    return a.archivedAt != b.archivedAt ? a.archivedAt > b.archivedAt : a.path > b.path;
  });
  for (std::size_t i = Constants::archivesKept; i < archives.size(); ++i) {
    if (::unlink(archives[i].path.c_str()) != 0) {
      const int error = errno;
      notices.push_back({Notice::Target::otherDestinations, LogLevel::error,
                         "Unable to delete old archived log file " + archives[i].path + ": " +
                             systemDescription(error)});
    }
  }
}

void RotatingFileDestination::deliver(const Notices& notices) {
  for (const Notice& notice : notices) {
    if (notice.target == Notice::Target::console) {
      std::string line = ownLine(notice.text);
      if (settings_.console) {
        settings_.console->writeLine(line);
      } else {
        line += '\n';
        writeWhole(settings_.consoleFd, line);
      }
    } else {
      owner_.dispatchExcept(this, notice.level, notice.text);
    }
  }
}

}  // namespace tovra
