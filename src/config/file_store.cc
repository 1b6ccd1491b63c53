/*
 * Moves whole files through plain POSIX calls, with readWholeFile() and writeFileAtomic() at the
 * bottom and the XML functions on top of them. The two sides meet in the name of the pending file:
 * the writer fills it before the rename, and readXmlFile() looks there first. The writer tests
 * only the first five characters of a text, while the reader also parses it, so a cut-off text is
 * caught on reading.
 */
#include "config/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "config/xml.h"

namespace dvr {
namespace {

// Takes the error as a value, so errno is read at the call, before building the message or closing
// a descriptor can change it.
[[noreturn]] void fail(const char* what, const std::string& path, int error) {
  throw std::runtime_error(std::string(what) + path + " - " + std::strerror(error));
}

// Closes a descriptor on every path out of a scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool looksLikeXml(std::string_view text) { return text.substr(0, 5) == "<?xml"; }

void requireXml(std::string_view text) {
  if (!looksLikeXml(text)) throw std::runtime_error("Failed - not xml content");
}

// Parses text only to check that it is well-formed.
void checkWellFormed(const std::string& text) {
  XmlDocument doc;
  doc.parse(text);
}

}  // namespace

std::string readWholeFile(const std::string& name) {
  Descriptor fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail("Failed to open ", name, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) fail("Failed to get size of ", name, errno);
  std::string content(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  // read() may deliver less than asked, so the loop continues at done. The size was fixed by
  // fstat(); bytes appended later are not returned.
  while (done < content.size()) {
    const ssize_t n = ::read(fd.get(), &content[done], content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("Failed to read ", name, errno);
    if (n == 0) fail("Failed to read ", name, EIO);  // the file shrank under us
    done += static_cast<size_t>(n);
  }
  return content;
}

void writeFileAtomic(const std::string& name, std::string_view bytes) {
  const std::string pending = name + ".pending";
  {
    // O_TRUNC drops the remains of an earlier attempt. With O_SYNC the data is on its way to
    // storage before the rename below can make it visible.
    Descriptor fd(::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) fail("Failed to open ", pending, errno);
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("Failed to write ", pending, errno);
      if (n == 0) fail("Failed to write ", pending, ENOSPC);
      done += static_cast<size_t>(n);
    }
  }
  if (std::rename(pending.c_str(), name.c_str()) != 0) fail("Failed to rename ", pending, errno);
}

void writeXmlFile(const std::string& name, std::string_view text) {
  requireXml(text);
  writeFileAtomic(name, text);
}

std::string readXmlFile(const std::string& name) {
  const std::string pending = name + ".pending";
  try {
    std::string text = readWholeFile(pending);
    requireXml(text);
    checkWellFormed(text);
    std::rename(pending.c_str(), name.c_str());  // a failure leaves both; the next read retries
    return text;
  } catch (const std::exception&) {
    // No usable replacement: fall back to the file itself.
  }
  // Both checks throw before the unlink below, so an unusable NAME leaves the pending file in
  // place.
  std::string text = readWholeFile(name);
  requireXml(text);
  try {
    checkWellFormed(text);
  } catch (const rapidxml::parse_error& e) {
    throw std::runtime_error(e.what());
  }
  ::unlink(pending.c_str());
  return text;
}

}  // namespace dvr
