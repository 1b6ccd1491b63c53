// dvrcore-user: adds, removes, lists and changes the console's users in
// users.json (users_file.h), the file the running console reads again when
// it changes.
//
//   dvrcore-user [--dir DIR | --file PATH] add NAME --role admin|viewer [--iterations N]
//   dvrcore-user [--dir DIR | --file PATH] remove NAME
//   dvrcore-user [--dir DIR | --file PATH] passwd NAME [--iterations N]
//   dvrcore-user [--dir DIR | --file PATH] list
//
// The file is users.json in the current folder unless --dir or --file say
// otherwise. A password is read from standard input: one line from a pipe,
// or asked twice without echo on a terminal; there is no default and an
// empty one is refused. --iterations sets the hash's cost for this password
// (users_file.h: kIterations unless told, kMinIterations..kMaxIterations),
// e.g. to raise it later. A change holds a lock on the file's folder (a
// second run at the same time is refused), is written to a file beside it,
// synced and renamed over it (mode 0600). Run by root, the file gets the
// folder's owner, so the console that owns the folder can read it. A file
// that cannot be read whole is never rewritten.
//
// Exit status: 0 done, 1 refused or failed (the reason on standard error),
// 2 a usage error.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "users_file.h"

namespace {

using admin::users::Role;
using admin::users::User;

constexpr char kUsage[] =
    "usage: dvrcore-user [--dir DIR | --file PATH] add NAME --role admin|viewer [--iterations N]\n"
    "       dvrcore-user [--dir DIR | --file PATH] remove NAME\n"
    "       dvrcore-user [--dir DIR | --file PATH] passwd NAME [--iterations N]\n"
    "       dvrcore-user [--dir DIR | --file PATH] list\n"
    "The file is users.json in the current folder unless told otherwise. Passwords\n"
    "are read from standard input (one line), or asked twice on a terminal.\n"
    "--iterations: the cost of the password's hash (PBKDF2-HMAC-SHA256), default 150000.\n";

int fail(const std::string& message) {
  std::cerr << "dvrcore-user: " << message << "\n";
  return 1;
}

int usage(const std::string& message) {
  std::cerr << "dvrcore-user: " << message << "\n" << kUsage;
  return 2;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// One line of standard input without its line end; nothing at end of input.
std::optional<std::string> readLine() {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') break;
    if (line.size() > admin::users::kMaxPassword) continue;  // too long: refused below
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Asks on the terminal without echo.
std::optional<std::string> askHidden(const char* prompt) {
  std::cerr << prompt << std::flush;
  termios old {};
  const bool terminal = tcgetattr(STDIN_FILENO, &old) == 0;
  if (terminal) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  auto line = readLine();
  if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  std::cerr << "\n";
  return line;
}

// The new password, or the reason there is none.
std::optional<std::string> newPassword(std::string& error) {
  std::optional<std::string> pw;
  if (isatty(STDIN_FILENO)) {
    pw = askHidden("Password: ");
    const auto again = askHidden("Password again: ");
    if (pw && again && *pw != *again) {
      error = "the passwords differ";
      return std::nullopt;
    }
  } else {
    pw = readLine();
  }
  if (!pw) {
    error = "no password on standard input";
    return std::nullopt;
  }
  error = admin::users::passwordProblem(*pw);
  if (!error.empty()) return std::nullopt;
  return pw;
}

class FolderLock {
 public:
  // Locks the folder of `path` without waiting; error() says why not.
  explicit FolderLock(const std::string& path) {
    const std::string folder = folderOf(path);
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = "cannot open the folder " + folder + ": " + strerror(errno);
    } else if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      error_ = errno == EWOULDBLOCK
                   ? "another dvrcore-user is changing the users in " + folder + "; try again when it is done"
                   : "cannot lock the folder " + folder + ": " + strerror(errno);
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);
  }
  const std::string& error() const { return error_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string error_;
};

User* find(std::vector<User>& users, const std::string& name) {
  for (User& u : users) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file = admin::users::kUsersFile;
  std::vector<std::string> args;
  std::optional<std::string> role;
  std::optional<std::string> iterationsText;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--dir" && hasValue) {
      file = std::string(argv[++i]) + "/" + admin::users::kUsersFile;
    } else if (a == "--file" && hasValue) {
      file = argv[++i];
    } else if (a == "--role" && hasValue) {
      role = argv[++i];
    } else if (a == "--iterations" && hasValue) {
      iterationsText = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      return usage("unknown option or missing value: " + a);
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) return usage("no command");
  const std::string& command = args[0];
  const bool named = command == "add" || command == "remove" || command == "passwd";
  if (!named && command != "list") return usage("unknown command: " + command);
  if (args.size() != (named ? 2u : 1u)) return usage("wrong number of arguments for " + command);
  if (role && command != "add") return usage("--role goes with add only");
  uint32_t iterations = admin::users::kIterations;
  if (iterationsText) {
    if (command != "add" && command != "passwd") return usage("--iterations goes with add and passwd only");
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(iterationsText->c_str(), &end, 10);
    if (errno != 0 || end == iterationsText->c_str() || *end != '\0' || (*iterationsText)[0] == '-' ||
        n < admin::users::kMinIterations || n > admin::users::kMaxIterations) {
      return usage("--iterations must be a whole number " + std::to_string(admin::users::kMinIterations) + ".." +
                   std::to_string(admin::users::kMaxIterations));
    }
    iterations = static_cast<uint32_t>(n);
  }
  const std::string name = named ? args[1] : "";
  if (named && !admin::users::validName(name)) {
    return fail("\"" + name + "\" is no user name: 1..32 of A-Z a-z 0-9 . _ -, starting with a letter or digit");
  }
  std::optional<Role> newRole;
  if (command == "add") {
    if (!role) return usage("add needs --role admin|viewer");
    newRole = admin::users::roleNamed(*role);
    if (!newRole) return usage("unknown role " + *role + " (admin or viewer)");
  }

  // Changes hold the lock from the read to the rename.
  std::optional<FolderLock> lock;
  if (command != "list") {
    lock.emplace(file);
    if (!lock->error().empty()) return fail(lock->error());
  }
  admin::users::ReadResult current = admin::users::readUsersFile(file, false);
  if (!current.error.empty()) return fail(current.error + "; not changed (fix or remove it first)");

  if (command == "list") {
    for (const User& u : current.users) std::cout << u.name << " " << admin::users::roleName(u.role) << "\n";
    return 0;
  }
  std::vector<User>& users = current.users;
  User* existing = find(users, name);
  if (command == "add" && existing != nullptr) return fail("user " + name + " is there already");
  if (command != "add" && existing == nullptr) return fail("no user " + name + " in " + file);
  if (command == "remove") {
    users.erase(users.begin() + (existing - users.data()));
  } else {
    std::string why;
    const auto pw = newPassword(why);
    if (!pw) return fail(why + "; nothing changed");
    try {
      if (command == "add") {
        users.push_back(User{name, *newRole, admin::users::hashPassword(*pw, iterations)});
      } else {
        existing->hash = admin::users::hashPassword(*pw, iterations);
      }
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }
  // Root writes for whoever owns the folder (the console's user).
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
  struct stat folder {};
  if (geteuid() == 0 && fstat(lock->fd(), &folder) == 0) {
    owner = folder.st_uid;
    group = folder.st_gid;
  }
  if (const std::string error = admin::users::writeUsersFile(file, users, owner, group); !error.empty()) {
    return fail(error);
  }
  if (command == "add") std::cout << "added " << name << " (" << *role << ")\n";
  if (command == "remove") std::cout << "removed " << name << "\n";
  if (command == "passwd") std::cout << "changed the password of " << name << "\n";
  return 0;
}
